/*
 * Turns /proc/meminfo and zram statistics into a MemorySample. The constructor opens meminfo and
 * finds the zram devices once. Each sample call rereads those kept files, sums each zram device's
 * third mm_stat number, and passes the meminfo text to memorySampleFromMeminfo. That function
 * parses the known keys through a table of member pointers and converts kB into pages of the host
 * page size. No sample is produced when meminfo is unreadable or lacks a positive MemTotal.
 */
#include "platform/linux/LinuxMemoryStatistics.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace skelv::platform {
namespace {

// A field left at -1 tells the callers the key was missing. z turns it into 0 in sums, and the
// swap and available-memory steps test for it directly.
struct Fields {
    // kB values, -1 when absent
    long long memTotal = -1, memFree = -1, memAvailable = -1, cached = -1, active = -1, inactive = -1,
              activeFile = -1, inactiveFile = -1, unevictable = -1, sUnreclaim = -1, kernelStack = -1,
              pageTables = -1, swapTotal = -1, swapFree = -1, zswap = -1;
};

struct Key {
    const char* name;
    long long Fields::*field;
};

// Keys are compared exactly with the text before the colon, so "Active" does not pick up
// "Active(anon)" or "Active(file)".
constexpr Key kKeys[] = {
    {"MemTotal", &Fields::memTotal},
    {"MemFree", &Fields::memFree},
    {"MemAvailable", &Fields::memAvailable},
    {"Cached", &Fields::cached},
    {"Active", &Fields::active},
    {"Inactive", &Fields::inactive},
    {"Active(file)", &Fields::activeFile},
    {"Inactive(file)", &Fields::inactiveFile},
    {"Unevictable", &Fields::unevictable},
    {"SUnreclaim", &Fields::sUnreclaim},
    {"KernelStack", &Fields::kernelStack},
    {"PageTables", &Fields::pageTables},
    {"SwapTotal", &Fields::swapTotal},
    {"SwapFree", &Fields::swapFree},
    {"Zswap", &Fields::zswap},
};

// Each pass handles one "Key: value kB" line. The text before the next colon is the key, strtoll
// skips spaces and reads the number, and everything up to the newline, such as " kB", is passed
// over. Unknown keys are read and ignored. A last line without a newline is still parsed before
// the loop ends.
Fields parse(const std::string& text) {
    Fields f;
    const char* p = text.c_str();
    const char* end = p + text.size();
    while (p < end) {
        const char* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<std::size_t>(end - p)));
        if (!colon) break;
        const std::string_view key(p, static_cast<std::size_t>(colon - p));
        char* after = nullptr;
        const long long v = std::strtoll(colon + 1, &after, 10);
        for (const auto& k : kKeys) {
            if (key == k.name) {
                f.*(k.field) = v;
                break;
            }
        }
        const char* eol =
            static_cast<const char*>(std::memchr(after, '\n', static_cast<std::size_t>(end - after)));
        if (!eol) break;
        p = eol + 1;
    }
    return f;
}

long long z(long long v) {
    return v < 0 ? 0 : v;
}

}  // namespace

std::optional<MemorySample> memorySampleFromMeminfo(const std::string& text, std::uint64_t pageSize,
                                                    std::uint64_t zramBytes) {
    const Fields f = parse(text);
    if (f.memTotal <= 0 || pageSize == 0) return std::nullopt;
    // kbPerPage is the page size in kB, at least 1 so a page under 1024 bytes never divides by
    // zero. With 4096-byte pages it is 4, so MemFree 8000 kB gives 2000 free pages.
    const std::uint64_t kbPerPage = pageSize / 1024 ? pageSize / 1024 : 1;
    auto pages = [&](long long kb) {
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(z(kb)) / kbPerPage);
    };

    MemorySample s;
    s.pageSize = pageSize;
    s.free_count = pages(f.memFree);
    s.active_count = pages(f.active);
    s.inactive_count = pages(f.inactive);
    s.wire_count = pages(z(f.unevictable) + z(f.sUnreclaim) + z(f.kernelStack) + z(f.pageTables));
    // Zswap is converted to bytes and added to the zram bytes before dividing by the page size in
    // bytes. For example, 4 kB of Zswap plus 8192 zram bytes with 4096-byte pages gives 3 pages.
    s.compressor_page_count =
        static_cast<std::uint32_t>((static_cast<std::uint64_t>(z(f.zswap)) * 1024 + zramBytes) / pageSize);
    s.external_page_count = pages(z(f.activeFile) + z(f.inactiveFile));
    // Swap is filled in only when both keys are present. Used swap is 0 rather than wrapping if
    // SwapFree exceeds SwapTotal.
    if (f.swapTotal >= 0 && f.swapFree >= 0) {
        s.swapTotal = static_cast<std::uint64_t>(f.swapTotal) * 1024;
        s.swapUsed =
            static_cast<std::uint64_t>(f.swapTotal > f.swapFree ? f.swapTotal - f.swapFree : 0) * 1024;
    }
    // For example, MemAvailable 4000 with MemTotal 16000 gives level 25; the division truncates.
    const long long available = f.memAvailable >= 0 ? f.memAvailable : z(f.memFree) + z(f.cached);
    s.memoryStatusLevel = static_cast<std::uint32_t>(available * 100 / f.memTotal);
    return s;
}

LinuxMemoryStatistics::LinuxMemoryStatistics(const std::string& root)
    : meminfo_(underRoot(root, "/proc/meminfo")) {
    // zram devices are set up at boot; the ones present now are the ones watched.
    const std::string block = underRoot(root, "/sys/block");
    if (DIR* d = ::opendir(block.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (std::strncmp(e->d_name, "zram", 4) == 0)
                zram_.emplace_back(block + "/" + e->d_name + "/mm_stat");
        }
        ::closedir(d);
    }
}

std::optional<MemorySample> LinuxMemoryStatistics::sample() {
    if (!meminfo_.read(buffer_)) return std::nullopt;
    std::uint64_t zramBytes = 0;
    std::string mm;
    for (auto& f : zram_) {
        // mm_stat: orig_data_size compr_data_size mem_used_total ...
        if (!f.read(mm)) continue;
        // The first two numbers are parsed and discarded, and the third is added. A device whose
        // file cannot be read contributes nothing.
        char* p = mm.data();
        std::strtoull(p, &p, 10);
        std::strtoull(p, &p, 10);
        zramBytes += std::strtoull(p, &p, 10);
    }
    // If sysconf fails, 4096-byte pages are assumed.
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    return memorySampleFromMeminfo(buffer_, pageSize > 0 ? static_cast<std::uint64_t>(pageSize) : 4096,
                                   zramBytes);
}

}  // namespace skelv::platform
