/*
 * Makes a references file from the run documents of several hosts. The command parses its options,
 * opens the output, reads the documents, leaves out hosts found in more than one, calibrates the
 * rest, and writes the text once it has parsed back. The output is open from early on, so a
 * failure between opening and writing must call dropoutput before it returns.
 */
#include "commands/calibrate.h"

#include "commands/cli.h"
#include "core/provenance.h"
#include "core/status.h"
#include "commands/output.h"
#include "compare/calibrate.h"
#include "core/text.h"
#include "documents/read.h"
#include "judge/references.h"

#include <ctime>
#include <map>

const std::vector<optiondoc> &calibrateoptiondocs()
{
    static const std::vector<optiondoc> docs = {
        outputoption("write the references to FILE, replaced as a whole, instead of standard output"),
        groupbyoption("one reference per CPU model (the default), or one for all"),
        filesfromoption(),
        helpoption(),
    };
    return docs;
}

// The documents of a host named once: a host twice is no healthy host
// (which of its documents tells?), and is named on standard error.
static std::vector<nodedoc> hostsonce(const std::vector<nodedoc> &read)
{
    std::vector<nodedoc> docs;
    std::map<std::string, int> count;
    // Counted in full before anything is kept, so a host's first document is left out too: hosts
    // a, b, a leave only b, with two messages.
    for (const nodedoc &d : read)
        count[d.host]++;
    for (const nodedoc &d : read)
        if (count[d.host] > 1)
            say("calibrate: " + visible(d.file) + ": host " + visible(d.host) +
                " is in more than one document (left out)");
        else
            docs.push_back(d);
    return docs;
}

int calibratecommand(int argc, char **argv)
{
    // Dereferenced unchecked: the command table must keep an entry named calibrate.
    const commanddef &c = *findcommand("calibrate");
    sharedoptions shared;
    std::vector<std::string> paths;
    std::string why;
    parsed p = parseoptions(argc, argv, c, shared, nullptr, paths, why);
    if (p == parsed::help) {
        help(stdout, c);
        return EXIT_OK;
    }
    if (p == parsed::bad)
        return usageerror(c, why);
    // A list alone passes here; whether it names any document shows only when it is read.
    if (paths.empty() && shared.lists.empty())
        return usageerror(c, "no run documents given");
    // Opened before the documents are read, so a path that cannot be opened ends the command
    // before that work.
    outputfile out;
    if (std::optional<error> e = openoutput(shared.file, out))
        return fail(*e);
    documentsread read;
    auto unread = readdocuments(paths, shared.lists, "", read);
    // Said before unread is checked, so the notes appear even when reading failed.
    for (const std::string &n : read.notes)
        say("calibrate: " + n);
    if (unread) {
        dropoutput(out);
        return fail(within("calibrate: ", *unread));
    }
    std::vector<std::string> notes;
    referenceset s = calibrate(hostsonce(read.docs), shared.bymodel, isotime(time(nullptr)), notes);
    // Host names and CPU models come from the documents.
    for (const std::string &n : notes)
        say("calibrate: " + visible(n));
    // An empty file would quietly replace references that judged something.
    if (s.groups.empty()) {
        dropoutput(out);
        return fail(EXIT_FAILED, "calibrate: no group has " + std::to_string(REFERENCE_MIN_HOSTS) +
                                     " healthy hosts: no references written");
    }
    // Each group and figure reads back alone; the whole must too.
    std::string text = formatreferences(s);
    // Parses the very string written below, so formatting and parsing are checked against each
    // other.
    if (auto back = parsereferences(text); !back) {
        dropoutput(out);
        return fail(EXIT_FAILED, "calibrate: run would refuse these references (" + visible(back.failure().message) +
                                     "): none written");
    }
    if (std::optional<error> e = writeoutput(out, text))
        return fail(*e);
    return EXIT_OK;
}
