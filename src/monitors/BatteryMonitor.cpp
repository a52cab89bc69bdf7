/*
 * Turns each power source from the reader into a dictionary of capacity, time estimates and a
 * charging flag, and lists them under "kSkelvBatteryInfo".
 */
#include "monitors/BatteryMonitor.hpp"

#include "monitors/DictionaryBuilder.hpp"

namespace skelv {

BatteryMonitor::BatteryMonitor(std::shared_ptr<PowerSourceReader> reader) : reader_(std::move(reader)) {}

// Without a reader this still returns an entry, with an empty batteries list.
std::optional<Dictionary> BatteryMonitor::getData(float) {
    Array batteries;
    if (reader_) {
        auto sources = reader_->powerSources();
        // The adapter is a fact of the machine, the same for every source.
        const bool charging = !sources.empty() && reader_->externalPowerAdapterAttached();
        for (const auto& s : sources) {
            batteries.emplace_back(DictionaryBuilder(4)
                                       .add("capacity", Value(s.currentCapacity))
                                       .add("timeToFullCharge", Value(s.timeToFullCharge))
                                       .add("timeLeft", Value(s.timeToEmpty))
                                       .add("isCharging", Value(charging))
                                       .take());
        }
    }
    return entry("kSkelvBatteryInfo",
                 DictionaryBuilder(1).add("batteries", Value(std::move(batteries))).take());
}

}  // namespace skelv
