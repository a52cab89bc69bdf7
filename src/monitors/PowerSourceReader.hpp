#pragma once

#include <cstdint>
#include <vector>

namespace skelv {

/// One power source as the platform describes it; 0 for a value it does not give.
struct PowerSourceDescription {
    std::int32_t currentCapacity = 0;   // percent
    std::int32_t timeToFullCharge = 0;  // minutes
    std::int32_t timeToEmpty = 0;       // minutes
};

class PowerSourceReader {
public:
    virtual ~PowerSourceReader() = default;
    /// The power sources in the system's order (empty when there are none or
    /// they cannot be listed).
    virtual std::vector<PowerSourceDescription> powerSources() = 0;
    /// Whether an external power adapter is attached to the machine.
    virtual bool externalPowerAdapterAttached() = 0;
};

}  // namespace skelv
