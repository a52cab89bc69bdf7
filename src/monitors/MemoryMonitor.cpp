#include "monitors/MemoryMonitor.hpp"

#include "monitors/DictionaryBuilder.hpp"
#include "monitors/RvSysCtl.hpp"

namespace skelv {

MemoryMonitor::MemoryMonitor(std::shared_ptr<MemoryStatisticsSource> source) : source_(std::move(source)) {}

std::uint64_t MemoryMonitor::physicalRam() {
    std::uint64_t bytes = 0;
    if (!RvSysCtl_Read_UnsignedInt64("hw.memsize", &bytes)) return 0;
    return bytes;
}

Dictionary MemoryMonitor::payloadFor(const MemorySample& s, std::uint64_t ram) {
    // An unknown page size falls back to the common 4 KiB rather than zeroing every figure.
    const std::uint64_t page = s.pageSize.value_or(4096);
    // Sums and differences of page counts are formed in 32 bits, as the kernel's counts are.
    const std::uint32_t usedPages = s.active_count + s.wire_count + s.compressor_page_count;
    // More inactive than active pages is common on Linux; a wrapped difference would
    // report terabytes of application memory, so it stops at zero.
    const std::uint32_t appsPages = s.active_count > s.inactive_count ? s.active_count - s.inactive_count : 0;
    const bool swapKnown = s.swapTotal && s.swapUsed;
    return DictionaryBuilder(12)
        .add("physicalRam", Value(ram))
        .add("activeMemory", Value(std::uint64_t{s.active_count} * page))
        .add("inactiveMemory", Value(std::uint64_t{s.inactive_count} * page))
        .add("freeMemory", Value(std::uint64_t{s.free_count} * page))
        .add("usedMemory", Value(std::uint64_t{usedPages} * page))
        .add("virtualMemory", Value(swapKnown ? ram + *s.swapTotal : ram))
        .add("swapMemory", Value(swapKnown ? *s.swapUsed : std::uint64_t{0}))
        .add("appsMemory", Value(std::uint64_t{appsPages} * page))
        .add("fileChachedMemory", Value(std::uint64_t{s.external_page_count} * page))
        .add("wiredMemory", Value(std::uint64_t{s.wire_count} * page))
        .add("compressedMemory", Value(std::uint64_t{s.compressor_page_count} * page))
        .add("memoryPressurePercent", Value(s.memoryStatusLevel.value_or(0)))
        .take();
}

std::optional<Dictionary> MemoryMonitor::getData(float) {
    if (!source_) return std::nullopt;
    auto sample = source_->sample();
    if (!sample) return std::nullopt;
    return entry("kSkelvMemoryInfo", payloadFor(*sample, physicalRam()));
}

}  // namespace skelv
