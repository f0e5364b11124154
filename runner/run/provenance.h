// Where and when a run's figures were taken: the time the runs ended, the
// kernel, the PAPI the programs load, the CPU's microcode, the firmware's
// (BIOS) version, the CPU's maximum frequency, the cpufreq governor and
// the Slurm job, so a figure can be compared with the node's
// own past and a change told from a firmware or kernel update. Anything
// the machine does not tell is null.
#ifndef PROVENANCE_H
#define PROVENANCE_H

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

// What this machine tells now, for the runs pinned to cpu (CPU 0 when
// they are not pinned).
provenance readprovenance(std::optional<int> cpu);

// t as 2026-12-18T20:05:02Z.
std::string isotime(time_t t);

// Whether text is a time in exactly that form, as documents must give it.
bool isisotime(const std::string &text);

// The version of the PAPI library the programs load, "7.0.0.0", asked of
// the library itself (PAPI_get_opt(PAPI_LIB_VERSION), which needs no
// initialised library, so nothing is counted or opened); null where no
// such library can be loaded. Asked once per process.
std::optional<std::string> papiversion();

// A PAPI version number (PAPI_VERSION_NUMBER's packing) as text.
std::string papiversiontext(int version);

// The Slurm job this process runs in, from SLURM_JOB_ID and
// SLURM_JOB_PARTITION; null outside a job.
std::optional<slurmjob> slurmjobofenv();

#endif
