#pragma once
// Memory statistics from /proc/meminfo (kB fields), counted in pages of the
// host page size. The mapping onto the collector's page counts:
//
//   collector field          /proc/meminfo (and others)
//   free_count               MemFree
//   active_count             Active                      (anonymous + file)
//   inactive_count           Inactive                    (anonymous + file)
//   wire_count               Unevictable + SUnreclaim + KernelStack + PageTables
//                            (memory the kernel cannot page out or reclaim)
//   compressor_page_count    Zswap (compressed pool) + zram mm_stat mem_used_total
//   external_page_count      Active(file) + Inactive(file)  (file-backed pages)
//   swapTotal / swapUsed     SwapTotal / SwapTotal - SwapFree (bytes)
//   memoryStatusLevel        MemAvailable * 100 / MemTotal  (percent still available)
//
// Without MemAvailable (kernels before 3.14) the level is MemFree + Cached over MemTotal.

#include <string>
#include <vector>

#include "monitors/MemoryStatisticsSource.hpp"
#include "platform/linux/KeptFile.hpp"

namespace skelv::platform {

class LinuxMemoryStatistics : public MemoryStatisticsSource {
public:
    explicit LinuxMemoryStatistics(const std::string& root = "/");
    std::optional<MemorySample> sample() override;

private:
    KeptFile meminfo_;
    std::vector<KeptFile> zram_;
    std::string buffer_;
};

/// The sample for a /proc/meminfo text, with zramBytes of compressed memory
/// held by zram devices; nothing when MemTotal is missing.
std::optional<MemorySample> memorySampleFromMeminfo(const std::string& text, std::uint64_t pageSize,
                                                    std::uint64_t zramBytes);

}  // namespace skelv::platform
