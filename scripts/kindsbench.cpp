// What reading a node's CPU kinds and its thermal throttle counts costs
// the runner: the topology read with and without kinds (HWLOC_XMLFILE
// names each in turn), and one read of every CPU's two throttle counts, as
// run makes before and after each run. Built and run by kindsbench.sh.
//
//   kindsbench WITHKINDS.xml WITHOUT.xml CPUS ROUNDS
#include "machine/throttle.h"
#include "machine/topology.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Microseconds a call of each of f and g, called in turn rounds times
// each after one call of each to warm up, so that neither pays the first
// read's cost nor sees less of the machine's load than the other.
template <class F, class G> static std::pair<double, double> inturn(int rounds, F f, G g)
{
    using clock = std::chrono::steady_clock;
    f();
    g();
    std::chrono::duration<double, std::micro> a{0}, b{0};
    for (int i = 0; i < rounds; i++) {
        auto t0 = clock::now();
        f();
        auto t1 = clock::now();
        g();
        a += t1 - t0;
        b += clock::now() - t1;
    }
    return {a.count() / rounds, b.count() / rounds};
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: kindsbench WITHKINDS.xml WITHOUT.xml CPUS ROUNDS\n");
        return 2;
    }
    int ncpus = atoi(argv[3]), rounds = atoi(argv[4]);
    size_t kinded = 0, none = 0, places = 0;
    auto topology = [&](const char *xml, size_t &withkind) {
        return [&places, &withkind, xml] {
            setenv("HWLOC_XMLFILE", xml, 1);
            std::string error;
            std::optional<std::vector<cpuplace>> p = readtopology(error);
            if (!p) {
                fprintf(stderr, "kindsbench: %s\n", error.c_str());
                exit(1);
            }
            places = p->size();
            withkind = 0;
            for (const cpuplace &c : *p)
                withkind += c.kind.has_value();
        };
    };
    auto [with, without] = inturn(rounds, topology(argv[1], kinded), topology(argv[2], none));
    std::vector<int> cpus;
    for (int i = 0; i < ncpus; i++)
        cpus.push_back(i);
    size_t readable = 0;
    auto counts = [&] {
        readable = 0;
        for (const throttlecounts &t : readthrottles(cpus))
            readable += t.core.has_value() + t.package.has_value();
    };
    double throttle = inturn(rounds, counts, [] {}).first;
    printf("topology of %zu CPUs with kinds (%zu CPUs of a kind): %.1f us\n", places, kinded, with);
    printf("topology of %zu CPUs without kinds (%zu of a kind): %.1f us\n", places, none, without);
    printf("kinds' share: %.1f us\n", with - without);
    printf("throttle counts of %d CPUs (%zu of %d files readable): %.1f us a read, %.1f us a run (before and after)\n",
           ncpus, readable, 2 * ncpus, throttle, 2 * throttle);
    return 0;
}
