/*
 * Produces per-processor tick counters from /proc/stat and each core's lowest-numbered processor
 * from the sysfs topology, both under a root directory. processorLoad reads the kept stat file
 * into a reused buffer and hands it to parseProcStat, which walks the text line by line with
 * nextNumber and packs four 32-bit counters per processor. firstProcessorOfEachCore is independent
 * of that path and lists the cpu directory afresh on each call.
 */
#include "platform/linux/LinuxProcessorLoad.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace skelv::platform {

LinuxProcessorLoad::LinuxProcessorLoad(const std::string& root)
    : root_(root), stat_(underRoot(root, "/proc/stat")) {}

std::vector<std::uint32_t> LinuxProcessorLoad::firstProcessorOfEachCore() {
    const std::string cpuDir = underRoot(root_, "/sys/devices/system/cpu");
    std::vector<KeptDirectory::Entry> entries;
    KeptDirectory dir(cpuDir);
    if (!dir.list(entries)) return {};
    std::map<std::pair<long long, long long>, std::uint32_t> first;  // (package, core) -> lowest processor
    for (const auto& e : entries) {
        // The length check plus the digit test accept only names that are "cpu" followed by at
        // least one digit and nothing else, so cpufreq and cpuidle are skipped.
        if (e.name.size() < 4 || e.name.compare(0, 3, "cpu") != 0 ||
            e.name.find_first_not_of("0123456789", 3) != std::string::npos)
            continue;
        const auto cpu = static_cast<std::uint32_t>(std::stoul(e.name.substr(3)));
        const std::string topo = cpuDir + "/" + e.name + "/topology/";
        long long package = 0;
        long long core = 0;
        if (!readInt64(topo + "physical_package_id", package) || !readInt64(topo + "core_id", core)) continue;
        // Keeps the lowest processor per (package, core): with cpu0 and cpu4 on (0,0) and cpu1 and
        // cpu5 on (0,1), the result after sorting is [0, 1].
        auto [it, inserted] = first.emplace(std::pair{package, core}, cpu);
        if (!inserted && cpu < it->second) it->second = cpu;
    }
    std::vector<std::uint32_t> cores;
    cores.reserve(first.size());
    for (const auto& [key, cpu] : first) cores.push_back(cpu);
    std::sort(cores.begin(), cores.end());
    return cores;
}

bool LinuxProcessorLoad::processorLoad(std::vector<std::uint32_t>& counters) {
    return stat_.read(buffer_) && parseProcStat(buffer_, counters);
}

namespace {

/// Reads the unsigned decimal at p after spaces or tabs; false (p unmoved) when there is none.
/// Counters beyond 2^64 saturate, as strtoull's do.
[[gnu::always_inline]] inline bool nextNumber(const char*& p, const char* end, unsigned long long& value) {
    const char* q = p;
    while (q < end && (*q == ' ' || *q == '\t')) ++q;
    // Nothing is consumed when no digit follows the blanks, so the caller's loop stops at the
    // first missing field.
    if (q >= end || *q < '0' || *q > '9') return false;
    const char* first = q;
    unsigned long long v = 0;
    for (; q < end && *q >= '0' && *q <= '9'; ++q) v = v * 10 + static_cast<unsigned long long>(*q - '0');
    // Up to 19 digits cannot overflow; longer numbers take the careful way.
    if (q - first > 19) v = std::strtoull(std::string(first, q).c_str(), nullptr, 10);
    value = v;
    p = q;
    return true;
}

}  // namespace

bool parseProcStat(const std::string& text, std::vector<std::uint32_t>& counters) {
    counters.clear();
    bool any = false;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (!eol) eol = end;
        // Requiring a digit after "cpu" skips the summed "cpu " line, which the branch below still
        // treats as a cpu line rather than an end marker.
        if (eol - p > 3 && p[0] == 'c' && p[1] == 'p' && p[2] == 'u' && p[3] >= '0' && p[3] <= '9') {
            const char* q = p + 3;
            unsigned long long cpu = 0;
            nextNumber(q, eol, cpu);
            unsigned long long f[8] = {};
            // Fields the line lacks stay 0, so older kernels with fewer columns still parse.
            for (int k = 0; k < 8 && nextNumber(q, eol, f[k]); ++k) {
            }
            // user nice system idle iowait irq softirq steal
            if (cpu < 65536) {
                // The record array grows to the highest processor seen; gaps left by absent
                // processors stay zero. For "cpu2 100 5 40 900 10 1 2 0" it grows to 12 and
                // positions 8 to 11 get 100, 43, 910 and 5.
                if (counters.size() < 4 * (cpu + 1)) counters.resize(4 * (cpu + 1), 0);
                std::uint32_t* r = &counters[4 * cpu];
                // The casts keep only the low 32 bits, which is the modulo-2^32 counter the
                // collector expects.
                r[0] = static_cast<std::uint32_t>(f[0]);
                r[1] = static_cast<std::uint32_t>(f[2] + f[5] + f[6] + f[7]);
                r[2] = static_cast<std::uint32_t>(f[3] + f[4]);
                r[3] = static_cast<std::uint32_t>(f[1]);
                any = true;
            }
        } else if (any && !(eol - p > 2 && p[0] == 'c' && p[1] == 'p' && p[2] == 'u')) {
            break;  // the cpu lines come first; nothing more to find
        }
        p = eol + 1;
    }
    return any;
}

}  // namespace skelv::platform
