// The JSON parsers merge could read its documents with, side by side on
// the same documents held in memory, one thread: nlohmann's SAX interface
// (the stream merge reads a large document with), simdjson's DOM parser
// (which merge reads most documents with) alone and walked whole as merge
// walks it, and simdjson's On-Demand API walked whole, which it must be to
// refuse every document nlohmann's parser refuses. Each counts the values
// it met, so that all are seen to do the same work.
//
//   parsebench LIST    the documents named in LIST, one path a line
#include <simdjson.h>
#include <nlohmann/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
using namespace std::chrono;
static size_t counted, failed;
struct sax : nlohmann::json_sax<nlohmann::json> {
    bool null() override { counted++; return true; }
    bool boolean(bool) override { counted++; return true; }
    bool number_integer(number_integer_t) override { counted++; return true; }
    bool number_unsigned(number_unsigned_t) override { counted++; return true; }
    bool number_float(number_float_t, const string_t &) override { counted++; return true; }
    bool string(string_t &) override { counted++; return true; }
    bool binary(binary_t &) override { return true; }
    bool start_object(std::size_t) override { counted++; return true; }
    bool key(string_t &) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { counted++; return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override { return false; }
};
static void walkdom(simdjson::dom::element e) {
    counted++;
    if (e.is_array()) for (auto x : simdjson::dom::array(e)) walkdom(x);
    else if (e.is_object()) for (auto kv : simdjson::dom::object(e)) walkdom(kv.value);
}
static void walkod(simdjson::ondemand::value v) {
    counted++;
    switch (v.type()) {
    case simdjson::ondemand::json_type::array: for (auto x : v.get_array()) walkod(x.value()); break;
    case simdjson::ondemand::json_type::object: for (auto f : v.get_object()) walkod(f.value()); break;
    case simdjson::ondemand::json_type::number: failed += v.get_number().error() != simdjson::SUCCESS; break;
    case simdjson::ondemand::json_type::string: failed += v.get_string().error() != simdjson::SUCCESS; break;
    case simdjson::ondemand::json_type::boolean: failed += v.get_bool().error() != simdjson::SUCCESS; break;
    default: failed += v.is_null().error() != simdjson::SUCCESS; break;
    }
}
int main(int argc, char **argv) {
    std::vector<simdjson::padded_string> docs;
    size_t bytes = 0;
    if (argc != 2) {
        fprintf(stderr, "usage: parsebench LIST\n");
        return 2;
    }
    std::ifstream list(argv[1]);
    std::string path;
    while (std::getline(list, path)) { docs.push_back(simdjson::padded_string::load(path).value()); bytes += docs.back().size(); }
    auto run = [&](const char *name, auto f) {
        counted = 0;
        auto t = steady_clock::now();
        for (auto &d : docs) f(d);
        double s = duration<double>(steady_clock::now() - t).count();
        printf("%-34s %7.1f MB/s  (%zu values%s)\n", name, bytes / s / 1e6, counted, failed ? ", errors" : "");
    };
    run("nlohmann sax_parse", [](simdjson::padded_string &d) { sax h; nlohmann::json::sax_parse(d.data(), d.data() + d.size(), &h); });
    simdjson::dom::parser dp;
    run("simdjson DOM parse", [&](simdjson::padded_string &d) { (void)dp.parse(d); });
    run("simdjson DOM parse + full walk", [&](simdjson::padded_string &d) { walkdom(dp.parse(d).value()); });
    simdjson::ondemand::parser op;
    run("simdjson On-Demand full walk", [&](simdjson::padded_string &d) { auto doc = op.iterate(d); walkod(doc.get_value().value()); });
    printf("%zu documents, %.1f MB; the DOM parser's kernel %s (chosen at run time), On-Demand's %s (at build time)\n",
           docs.size(), bytes / 1e6, simdjson::get_active_implementation()->name().c_str(),
           SIMDJSON_STRINGIFY(SIMDJSON_BUILTIN_IMPLEMENTATION));
}
