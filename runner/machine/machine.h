// What the model and the report need to know about this machine, read
// from sysfs and /proc. Anything the system does not tell is null.
#ifndef MACHINE_MACHINE_H
#define MACHINE_MACHINE_H

#include <optional>
#include <string>

struct machine {
    std::optional<double> llcbytes;  // size of the measured CPU's last-level cache
    std::optional<double> maxghz;    // its highest frequency, from cpufreq
};

// Facts about cpu, or CPU 0 when runs are not pinned.
machine readmachine(std::optional<int> cpu);

// cpu's highest frequency in GHz, from cpufreq; null where sysfs gives none.
std::optional<double> readmaxghz(int cpu);

// The host name up to its first dot.
std::string shorthost();

// The processor's model name from /proc/cpuinfo.
std::optional<std::string> cpumodel();

#endif
