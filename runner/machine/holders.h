// Who holds the counters when PAPI finds them taken: the NMI watchdog and
// every process with a perf event open.
#ifndef MACHINE_HOLDERS_H
#define MACHINE_HOLDERS_H

#include <string>
#include <vector>

struct perfholder {
    int pid = 0;
    std::string command;  // its comm, as ps shows it; "?" where it ended meanwhile
};

struct counterholders {
    // kernel.nmi_watchdog is 1: on x86 it keeps one counter of every CPU.
    bool nmiwatchdog = false;
    std::vector<perfholder> processes;  // by PID
    bool cut = false;                   // the scan stopped at its time limit
};

// The longest a scan of the processes takes: a node of many processes with
// many files open takes seconds (scripts/holdersbench.sh), and the health
// check's runs share 20.
const double HOLDERSCAN_SECONDS = 2;

// What proc (the proc file system's root, "/proc") shows now: the watchdog,
// and each process but this one with a file descriptor that is a perf
// event (a link to "anon_inode:[perf_event]"). Root sees every process;
// another user only its own. The scan stops after HOLDERSCAN_SECONDS.
counterholders readholders(const std::string &proc = "/proc");

// The holders in words: "the NMI watchdog (kernel.nmi_watchdog = 1), PID
// 812 (perf), PID 1290 (telegraf)"; at most a few processes are named, the
// rest counted, and a scan cut short said so. Empty when none is seen and
// the scan was whole.
std::string holderstext(const counterholders &h);

#endif
