#pragma once
// Per-processor tick counters from the cpuN lines of /proc/stat:
//   user = user, system = system + irq + softirq + steal, idle = idle + iowait,
//   nice = nice; each kept as a 32-bit counter (modulo 2^32), so the collector's
//   wrap-around arithmetic holds. Guest time is already inside user and nice.
// Processor N's record sits at position N; offline processors read as zero.

#include <string>

#include "monitors/ProcessorLoadSource.hpp"
#include "platform/linux/KeptFile.hpp"

namespace skelv::platform {

class LinuxProcessorLoad : public ProcessorLoadSource {
public:
    explicit LinuxProcessorLoad(const std::string& root = "/");
    bool processorLoad(std::vector<std::uint32_t>& counters) override;
    /// From the sysfs topology: cores ordered by their first (lowest-numbered) thread.
    std::vector<std::uint32_t> firstProcessorOfEachCore() override;

private:
    std::string root_;
    KeptFile stat_;
    std::string buffer_;
};

/// Parses /proc/stat text into counters; false when it holds no cpuN line.
bool parseProcStat(const std::string& text, std::vector<std::uint32_t>& counters);

}  // namespace skelv::platform
