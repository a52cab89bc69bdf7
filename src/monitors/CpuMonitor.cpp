#include "monitors/CpuMonitor.hpp"

#include "core/Log.hpp"
#include "monitors/DictionaryBuilder.hpp"
#include "monitors/RvSysCtl.hpp"

namespace skelv {
namespace {

/// Modulo-2^32 tick count read as signed, as the kernel's 32-bit counters wrap.
float ticks(std::uint32_t v) {
    return static_cast<float>(static_cast<std::int32_t>(v));
}

}  // namespace

CpuMonitor::CpuMonitor(std::shared_ptr<ProcessorLoadSource> source) : source_(std::move(source)) {
    getCPUInfo();
    if (source_) coreFirstProcessors_ = source_->firstProcessorOfEachCore();
    // This first sample is only a check and is discarded: the first update
    // reports the load since the machine started.
    std::vector<std::uint32_t> probe;
    if (!source_ || !source_->processorLoad(probe)) log::error("Error getting CPU count");
}

std::string CpuMonitor::cpuBrandString() {
    std::optional<std::string> brand;
    if (!RvSysCtl_Read_NSString("machdep.cpu.brand_string", &brand) || !brand) return "";
    return *brand;
}

void CpuMonitor::getCPUInfo() {
    cpuBrand_ = cpuBrandString();
    if (!RvSysCtl_Read_UnsignedInt64("hw.busfrequency", &busFrequency_)) busFrequency_ = 0;
    if (!RvSysCtl_Read_UnsignedInt64("hw.cpufrequency", &cpuFrequency_)) cpuFrequency_ = 0;
    if (!RvSysCtl_Read_UnsignedInt32("hw.physicalcpu", &physicalCpuCount_)) physicalCpuCount_ = 0;
    if (!RvSysCtl_Read_UnsignedInt32("hw.logicalcpu", &logicalCpuCount_)) logicalCpuCount_ = 0;
    if (!RvSysCtl_Read_UnsignedInt32("hw.packages", &packageCount_)) packageCount_ = 0;
}

std::optional<Dictionary> CpuMonitor::getData(float) {
    if (!source_ || !source_->processorLoad(cpuInfo_)) return std::nullopt;

    Array logical;
    Array physical;
    {
        std::lock_guard lock(CPUUsageLock_);
        std::vector<float>& usages = usages_;
        usages.clear();
        const std::size_t records = cpuInfo_.size() / 4;
        const std::size_t prevRecords = hasPrevious_ ? prevCpuInfo_.size() / 4 : records;
        // Without a known core count there is no grouping into cores: the
        // physical list stays empty rather than guessing.
        const std::uint32_t r = physicalCpuCount_ ? logicalCpuCount_ / physicalCpuCount_ : 0;
        logical.reserve(logicalCpuCount_);
        if (r != 0) physical.reserve(logicalCpuCount_ / r);
        for (std::uint32_t i = 0; i < logicalCpuCount_ && i < records && i < prevRecords; ++i) {
            const std::uint32_t* c = &cpuInfo_[4 * i];
            float busy;
            float total;
            if (hasPrevious_) {
                const std::uint32_t* p = &prevCpuInfo_[4 * i];
                busy = ticks((c[0] - p[0]) + (c[1] - p[1]) + (c[3] - p[3]));
                total = busy + ticks(c[2] - p[2]);
            } else {
                busy = ticks(c[0] + c[1] + c[3]);
                total = busy + ticks(c[2]);
            }
            // No tick elapsed: report idle rather than a NaN the archive cannot carry.
            const float usage = total > 0.0f ? busy / total : 0.0f;
            logical.emplace_back(
                DictionaryBuilder(2).add("cpuID", Value(i)).add("usage", Value(usage)).take());
            if (!coreFirstProcessors_.empty()) {
                usages.push_back(usage);
            } else if (r != 0 && i % r == 0) {
                physical.emplace_back(
                    DictionaryBuilder(2).add("cpuID", Value(i / r)).add("usage", Value(usage)).take());
            }
        }
        // Where a core's threads are not numbered next to each other (Linux
        // numbers every core's first thread before any second thread), the
        // core takes the usage of its own first thread, not of processor k*r.
        for (std::size_t k = 0; k < coreFirstProcessors_.size(); ++k) {
            const std::uint32_t first = coreFirstProcessors_[k];
            if (first >= usages.size()) continue;
            physical.emplace_back(DictionaryBuilder(2)
                                      .add("cpuID", Value(static_cast<std::uint32_t>(k)))
                                      .add("usage", Value(usages[first]))
                                      .take());
        }
    }
    std::swap(prevCpuInfo_, cpuInfo_);
    hasPrevious_ = true;
    cpuInfo_.clear();

    Dictionary info = DictionaryBuilder(6)
                          .add("cpuBrand", Value(cpuBrand_))
                          .add("busFrequency", Value(busFrequency_))
                          .add("cpuFrequency", Value(cpuFrequency_))
                          .add("physicalCpuCount", Value(physicalCpuCount_))
                          .add("logicalCpuCount", Value(logicalCpuCount_))
                          .add("packageCount", Value(packageCount_))
                          .take();
    return entry("kSkelvCPUInfo", DictionaryBuilder(3)
                                      .add("logicalCpuUsage", Value(std::move(logical)))
                                      .add("physicalCpuUsage", Value(std::move(physical)))
                                      .add("info", Value(std::move(info)))
                                      .take());
}

}  // namespace skelv
