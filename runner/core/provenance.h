// Where and when a run's figures were taken: the time the runs ended, the
// kernel, the PAPI the programs load, the CPU's microcode, the firmware's
// (BIOS) version, the CPU's maximum frequency, the cpufreq governor and
// the Slurm job, so a figure can be compared with the node's
// own past and a change told from a firmware or kernel update. Anything
// the machine does not tell is null.
#ifndef CORE_PROVENANCE_H
#define CORE_PROVENANCE_H

#include <ctime>
#include <optional>
#include <string>

struct slurmjob {
    std::string jobid;
    std::optional<std::string> partition;
};

struct provenance {
    std::string time;  // ISO 8601 in UTC: 2026-12-18T20:05:02Z
    std::optional<std::string> kernel;
    std::optional<std::string> papiversion;
    std::optional<std::string> microcode;
    std::optional<std::string> governor;
    std::optional<std::string> bios;  // /sys/class/dmi/id/bios_version
    std::optional<double> maxmhz;     // cpufreq's cpuinfo_max_freq, in MHz
    std::optional<slurmjob> slurm;
};

// t as 2026-12-18T20:05:02Z.
std::string isotime(time_t t);

// Whether text is a time in exactly that form, as documents must give it.
bool isisotime(const std::string &text);

// A PAPI version number (PAPI_VERSION_NUMBER's packing) as text.
std::string papiversiontext(int version);

#endif
