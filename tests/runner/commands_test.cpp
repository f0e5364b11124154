// The command table and the one option parser, checked from the table
// itself: a subcommand added to it is in the usage, in --help and in bash's
// completion, and refuses a bad option in the same words as the others.
#include "commands/cli.h"
#include "commands/table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

// What f writes to a FILE, as text.
template <typename F>
static std::string written(F f)
{
    char *buf = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buf, &size);
    f(out);
    fclose(out);
    std::string s(buf, size);
    free(buf);
    return s;
}

// The option words of docs, as a user types them: "-o", "--output".
static std::set<std::string> optionwords(const std::vector<optiondoc> &docs)
{
    std::set<std::string> words;
    for (const optiondoc &d : docs) {
        words.insert(std::string("--") + d.name);
        if (d.letter)
            words.insert(std::string("-") + (char)d.val);
    }
    return words;
}

static std::set<std::string> splitwords(const std::string &text)
{
    std::set<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        words.insert(w);
    return words;
}

TEST(CommandTable, EveryCommandInUsageHelpAndCompletion)
{
    std::ifstream file(SOURCE_DIR "/packaging/papiprobes.bash-completion");
    ASSERT_TRUE(file) << "no completion file";
    std::string completion((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::string usage = written([](FILE *out) { ::usage(out); });
    std::string top = written([](FILE *out) { toplevelhelp(out); });
    // The words TAB offers after papiprobes alone.
    size_t first = completion.find("COMP_CWORD == 1");
    size_t list = completion.find("compgen -W \"", first);
    ASSERT_NE(list, std::string::npos);
    list += 12;
    std::set<std::string> offered = splitwords(completion.substr(list, completion.find('"', list) - list));
    std::set<std::string> expected = optionwords(topoptiondocs());
    expected.insert("-V");  // papiprobes -V
    for (const commanddef &c : commandtable()) {
        SCOPED_TRACE(c.name);
        expected.insert(c.name);
        EXPECT_EQ(findcommand(c.name), &c);
        std::string name = std::string("papiprobes ") + c.name + " ";
        bool synopsis = usage.find("usage: " + name) != std::string::npos ||
                        usage.find("\n       " + name) != std::string::npos;
        EXPECT_TRUE(synopsis) << usage;
        std::string options = written([&](FILE *out) { optionlines(out, c.options()); });
        EXPECT_NE(top.find(std::string("\nOptions of papiprobes ") + c.name + ":\n" + options), std::string::npos);
        std::string statuses = written([&](FILE *out) { statuslines(out, c); });
        EXPECT_FALSE(c.statuses.empty());
        EXPECT_NE(top.find(std::string("\nExit status of papiprobes ") + c.name + ":\n" + statuses), std::string::npos);
        std::string own = written([&](FILE *out) { help(out, c); });
        EXPECT_EQ(own.rfind("usage: " + name, 0), 0u) << own;
        EXPECT_NE(own.find("\nOptions:\n" + options + "\nExit status:\n" + statuses), std::string::npos) << own;
        // Completion's options of the command: every one of the table's, no other.
        std::string tag = std::string("    ") + c.name + ") echo \"";
        size_t at = completion.find(tag);
        ASSERT_NE(at, std::string::npos) << "completion has no options of " << c.name;
        at += tag.size();
        EXPECT_EQ(splitwords(completion.substr(at, completion.find('"', at) - at)), optionwords(c.options()));
    }
    EXPECT_EQ(offered, expected);
    EXPECT_EQ(findcommand("nosuch"), nullptr);
}

// parseoptions on words after the command's name.
static parsed parsewords(const commanddef &c, std::vector<std::string> args, std::string &error)
{
    args.insert(args.begin(), c.name);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    sharedoptions shared;
    std::vector<std::string> operands;
    return parseoptions((int)args.size(), argv.data(), c, shared,
                        [](int, const std::string &, std::string &) { return true; }, operands, error);
}

// Every command refuses an unknown option and a missing value alike, and
// takes -h; a shared option refuses a bad value in the same words wherever
// it is taken.
TEST(CommandTable, OneParserRefusesAlike)
{
    for (const commanddef &c : commandtable()) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_EQ(parsewords(c, {"--nosuch"}, error), parsed::bad);
        EXPECT_EQ(error, "unknown option --nosuch");
        EXPECT_EQ(parsewords(c, {"-%"}, error), parsed::bad);
        EXPECT_EQ(error, "unknown option -%");
        EXPECT_EQ(parsewords(c, {"--help"}, error), parsed::help);
        EXPECT_EQ(parsewords(c, {"-h", "--nosuch"}, error), parsed::help) << "-h stops the parse";
        for (const optiondoc &d : c.options()) {
            // (Run's long options without a letter are named by their val.)
            if (!d.value || (!c.namedinerrors && !d.letter))
                continue;
            std::string word = std::string("--") + d.name;
            EXPECT_EQ(parsewords(c, {word}, error), parsed::bad);
            // Run names a missing value by its letter, the others as written.
            EXPECT_EQ(error, c.namedinerrors ? "option " + word + " needs a value"
                                             : std::string("option -") + (char)d.val + " needs an argument");
        }
        const std::set<std::string> words = optionwords(c.options());
        const std::pair<std::vector<std::string>, std::string> shared[] = {
            {{"--group-by", "rack"}, "--group-by takes cpu_model or none, not 'rack'"},
            {{"-o", ""}, "-o needs a file name"},
            {{"--files-from", ""}, "--files-from needs a file name"},
            {{"-f", "xml"}, c.formats.size() == 5 ? "unknown format 'xml' (table, csv, json, html or prom)"
                                                  : "unknown format 'xml' (table, csv, json or html)"},
        };
        for (const auto &[args, message] : shared) {
            if (!words.count(args[0]))
                continue;
            EXPECT_EQ(parsewords(c, args, error), parsed::bad) << args[0];
            EXPECT_EQ(error, message);
        }
    }
}
