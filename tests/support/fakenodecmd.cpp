// Fake nodes on the CPUs this process may run on, for the shell tests
// (fakenode.h says how they are laid):
//   fakenode XML            writes the node for -c each (unitsnode) to XML
//                           and prints four lines of CPU numbers: its
//                           hardware threads; the units of its cores; of its
//                           cache domains; the cores' units that are none of
//                           the cache domains'
//   fakenode XML SYNTHETIC  writes the node lstopo-no-graphics makes of
//                           SYNTHETIC, on the first usable CPUs (as many as
//                           it has threads), and prints them
#include "fakenode.h"
#include "measure/child.h"
#include "machine/affinity.h"

#include <cstdio>

static void println(const std::vector<int> &cpus)
{
    for (size_t i = 0; i < cpus.size(); i++)
        printf("%s%d", i ? " " : "", cpus[i]);
    printf("\n");
}

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: fakenode XML [SYNTHETIC]\n");
        return 2;
    }
    std::vector<int> usable = allowedcpus();
    fakenode node = unitsnode(usable);
    std::string synthetic = node.synthetic();
    if (argc == 3) {
        synthetic = argv[2];
        node.cpus = usable;
        if (node.cpus.size() > syntheticthreads(synthetic))
            node.cpus.resize(syntheticthreads(synthetic));
    }
    std::string error = writefakenode(argv[1], synthetic, node.cpus);
    if (!error.empty()) {
        fprintf(stderr, "fakenode: %s\n", error.c_str());
        return 1;
    }
    println(node.cpus);
    if (argc == 2) {
        println(node.coreunits());
        println(node.cacheunits());
        println(node.lonecores());
    }
    return 0;
}
