#pragma once
// Physical and virtual memory in bytes, under "kSkelvMemoryInfo".

#include <cstdint>
#include <memory>

#include "monitors/DataMonitor.hpp"
#include "monitors/MemoryStatisticsSource.hpp"

namespace skelv {

class MemoryMonitor : public DataMonitor {
public:
    explicit MemoryMonitor(std::shared_ptr<MemoryStatisticsSource> source);

    std::optional<Dictionary> getData(float interval) override;
    std::vector<Alert> getAlerts() override { return {}; }

    /// Installed memory in bytes ("hw.memsize"), 0 when unknown.
    static std::uint64_t physicalRam();

    /// The payload for one sample (exposed so the arithmetic is testable on its own).
    static Dictionary payloadFor(const MemorySample& sample, std::uint64_t physicalRam);

private:
    std::shared_ptr<MemoryStatisticsSource> source_;
};

}  // namespace skelv
