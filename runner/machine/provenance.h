// What this machine tells of a run's provenance (core/provenance.h).
#ifndef MACHINE_PROVENANCE_H
#define MACHINE_PROVENANCE_H

#include "core/provenance.h"

#include <optional>
#include <string>

// What this machine tells now, for the runs pinned to cpu (CPU 0 when
// they are not pinned).
provenance readprovenance(std::optional<int> cpu);

// The version of the PAPI library the programs load, "7.0.0.0", asked of
// the library itself (PAPI_get_opt(PAPI_LIB_VERSION), which needs no
// initialised library, so nothing is counted or opened); null where no
// such library can be loaded. Asked once per process.
std::optional<std::string> papiversion();

// The Slurm job this process runs in, from SLURM_JOB_ID and
// SLURM_JOB_PARTITION; null outside a job.
std::optional<slurmjob> slurmjobofenv();

#endif
