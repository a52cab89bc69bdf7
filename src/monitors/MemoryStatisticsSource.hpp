#pragma once

#include <cstdint>
#include <optional>

namespace skelv {

/// One reading of the kernel's memory statistics, in pages of pageSize bytes.
struct MemorySample {
    std::optional<std::uint64_t> pageSize;  // nothing when the page size is unknown
    std::uint32_t free_count = 0;
    std::uint32_t active_count = 0;
    std::uint32_t inactive_count = 0;
    std::uint32_t wire_count = 0;
    std::uint32_t compressor_page_count = 0;
    std::uint32_t external_page_count = 0;
    /// Swap in bytes, nothing when the swap query failed.
    std::optional<std::uint64_t> swapTotal;
    std::optional<std::uint64_t> swapUsed;
    /// Share of memory still available, percent; nothing when unknown.
    std::optional<std::uint32_t> memoryStatusLevel;
};

class MemoryStatisticsSource {
public:
    virtual ~MemoryStatisticsSource() = default;
    /// Nothing when the page statistics cannot be read.
    virtual std::optional<MemorySample> sample() = 0;
};

}  // namespace skelv
