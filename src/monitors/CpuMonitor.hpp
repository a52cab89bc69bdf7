#pragma once
// Processor load per logical processor and per physical core, with the
// processor's static facts, under "kSkelvCPUInfo".

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "monitors/DataMonitor.hpp"
#include "monitors/ProcessorLoadSource.hpp"

namespace skelv {

class CpuMonitor : public DataMonitor {
public:
    explicit CpuMonitor(std::shared_ptr<ProcessorLoadSource> source);

    std::optional<Dictionary> getData(float interval) override;
    std::vector<Alert> getAlerts() override { return {}; }

    /// "machdep.cpu.brand_string", or "" when it cannot be read.
    static std::string cpuBrandString();

    void getCPUInfo();

    const std::string& cpuBrand() const { return cpuBrand_; }
    std::uint32_t logicalCpuCount() const { return logicalCpuCount_; }
    std::uint32_t physicalCpuCount() const { return physicalCpuCount_; }
    std::uint32_t packageCount() const { return packageCount_; }

private:
    std::shared_ptr<ProcessorLoadSource> source_;
    std::vector<std::uint32_t> cpuInfo_;
    std::vector<std::uint32_t> prevCpuInfo_;
    std::vector<std::uint32_t> coreFirstProcessors_;
    std::vector<float> usages_;  // this update's per-processor usage, kept for its capacity
    bool hasPrevious_ = false;
    std::mutex CPUUsageLock_;
    std::string cpuBrand_;
    std::uint64_t busFrequency_ = 0;
    std::uint64_t cpuFrequency_ = 0;
    std::uint32_t physicalCpuCount_ = 0;
    std::uint32_t logicalCpuCount_ = 0;
    std::uint32_t packageCount_ = 0;
};

}  // namespace skelv
