#include "machine/provenance.h"

#include "machine/caches.h"

#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <sys/utsname.h>

// What a file or the environment gives is kept only when it is one short
// line of printable ASCII: it goes into documents other machines read.
static std::optional<std::string> tidy(const std::optional<std::string> &text, size_t most = 64)
{
    if (!text || text->empty() || text->size() > most)
        return std::nullopt;
    for (unsigned char c : *text)
        if (c < 0x21 || c > 0x7e)
            return std::nullopt;
    return text;
}

// The same for a line that may hold blanks inside it (a firmware's
// version often does), without those at its ends.
static std::optional<std::string> tidyline(const std::optional<std::string> &text, size_t most = 64)
{
    if (!text)
        return std::nullopt;
    size_t start = text->find_first_not_of(' '), end = text->find_last_not_of(' ');
    if (start == std::string::npos)
        return std::nullopt;
    std::string t = text->substr(start, end - start + 1);
    if (t.size() > most)
        return std::nullopt;
    for (unsigned char c : t)
        if (c < 0x20 || c > 0x7e)
            return std::nullopt;
    return t;
}

// cpufreq's highest frequency of cpu, in MHz; null where it gives none.
static std::optional<double> maxmhzof(int cpu)
{
    std::optional<std::string> khz =
        tidy(sysfsline("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/cpuinfo_max_freq"));
    if (!khz || khz->size() > 9 || khz->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    long v = std::stol(*khz);
    return v > 0 ? std::optional<double>(v / 1000.0) : std::nullopt;
}


// PAPI's option number for the library's full version (papi.h).
static const int LIBVERSION = 21;
using getoptcall = int (*)(int, void *);

static std::optional<std::string> askpapi()
{
    // A PAPI already in this process was preloaded, and the programs get
    // the same one.
    getoptcall get = (getoptcall)dlsym(RTLD_DEFAULT, "PAPI_get_opt");
    if (!get) {
        // Else the library the programs load, searched as their run-time
        // path has it: a PAPI built by hand first, then the one they were
        // built against, then the system's.
        void *lib = nullptr;
        for (const std::string &name : {std::string("/usr/local/lib/") + PAPI_SONAME,
                                        std::string(PAPI_LIBDIR "/") + PAPI_SONAME, std::string(PAPI_SONAME)})
            if ((lib = dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL)))
                break;
        // Left loaded: a library is not safely unloaded, and it is asked once.
        if (lib)
            get = (getoptcall)dlsym(lib, "PAPI_get_opt");
    }
    if (!get)
        return std::nullopt;
    int v = get(LIBVERSION, nullptr);
    // A version's major number is never 0; a negative answer is an error.
    if (v <= 0 || (v >> 24) == 0)
        return std::nullopt;
    return papiversiontext(v);
}

std::optional<std::string> papiversion()
{
    static const std::optional<std::string> version = askpapi();
    return version;
}

static std::optional<std::string> kernelrelease()
{
    struct utsname u;
    if (uname(&u) != 0)
        return std::nullopt;
    return tidy(std::string(u.release));
}

// The microcode revision of cpu: sysfs where the microcode driver gives
// it, else that processor's entry in /proc/cpuinfo (virtual machines show
// it only there).
static std::optional<std::string> microcodeof(int cpu)
{
    if (std::optional<std::string> v =
            tidy(sysfsline("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/microcode/version")))
        return v;
    std::ifstream in("/proc/cpuinfo");
    std::optional<std::string> first, mine;
    int processor = -1;
    for (std::string line; std::getline(in, line);) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, line.find_first_of(" \t:"));
        size_t start = line.find_first_not_of(" \t", colon + 1);
        std::string value = start == std::string::npos ? "" : line.substr(start);
        if (name == "processor")
            processor = atoi(value.c_str());
        else if (name == "microcode") {
            if (!first)
                first = value;
            if (processor == cpu)
                mine = value;
        }
    }
    return tidy(mine ? mine : first);
}

std::optional<slurmjob> slurmjobofenv()
{
    const char *id = getenv("SLURM_JOB_ID");
    std::optional<std::string> jobid = tidy(id ? std::optional<std::string>(id) : std::nullopt);
    if (!jobid)
        return std::nullopt;
    const char *partition = getenv("SLURM_JOB_PARTITION");
    return slurmjob{*jobid, tidy(partition ? std::optional<std::string>(partition) : std::nullopt)};
}

provenance readprovenance(std::optional<int> cpu)
{
    int c = cpu.value_or(0);
    provenance p;
    p.time = isotime(time(nullptr));
    p.kernel = kernelrelease();
    p.papiversion = papiversion();
    p.microcode = microcodeof(c);
    p.governor = tidy(sysfsline("/sys/devices/system/cpu/cpu" + std::to_string(c) + "/cpufreq/scaling_governor"));
    p.bios = tidyline(sysfsline("/sys/class/dmi/id/bios_version"));
    p.maxmhz = maxmhzof(c);
    p.slurm = slurmjobofenv();
    return p;
}
