#include "monitors/BatteryMonitor.hpp"

namespace skelv {

BatteryMonitor::BatteryMonitor(std::shared_ptr<PowerSourceReader> reader) : reader_(std::move(reader)) {}

std::optional<Dictionary> BatteryMonitor::getData(float) {
    Array batteries;
    if (reader_) {
        auto sources = reader_->powerSources();
        // The adapter is a fact of the machine, the same for every source.
        const bool charging = !sources.empty() && reader_->externalPowerAdapterAttached();
        for (const auto& s : sources) {
            batteries.emplace_back(Dictionary{{"capacity", Value(s.currentCapacity)},
                                              {"timeToFullCharge", Value(s.timeToFullCharge)},
                                              {"timeLeft", Value(s.timeToEmpty)},
                                              {"isCharging", Value(charging)}});
        }
    }
    return Dictionary{{"kSkelvBatteryInfo", Value(Dictionary{{"batteries", Value(std::move(batteries))}})}};
}

}  // namespace skelv
