#pragma once

#include <cstdint>
#include <vector>

namespace skelv {

/// Per-processor tick counters: four 32-bit counters per processor, in the
/// order user, system, idle, nice (processor i at 4i .. 4i+3).
class ProcessorLoadSource {
public:
    virtual ~ProcessorLoadSource() = default;
    /// Fills counters; false when the load cannot be read.
    virtual bool processorLoad(std::vector<std::uint32_t>& counters) = 0;

    /// For each physical core in order, the index of its first logical
    /// processor; empty when the platform numbers the threads of a core
    /// consecutively (core k is then processors k*r .. k*r+r-1).
    virtual std::vector<std::uint32_t> firstProcessorOfEachCore() { return {}; }
};

}  // namespace skelv
