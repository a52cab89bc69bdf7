/*
 * Builds one status snapshot. It merges every monitor's data into one "info" dictionary and
 * collects every alert's dictionary form into "alerts". It then stamps both with the current date.
 */
#include "monitors/Snapshot.hpp"

namespace skelv {

Dictionary collectSnapshot(std::span<const std::unique_ptr<DataMonitor>> monitors, float interval) {
    Dictionary info;
    Array alerts;
    for (const auto& monitor : monitors) {
        // A monitor that returns no data adds no keys, but its alerts are still collected.
        if (auto data = monitor->getData(interval))
            for (auto& [key, value] : *data) info.set(key, std::move(value));
        for (const Alert& alert : monitor->getAlerts()) alerts.emplace_back(alert.dictionaryRepresentation());
    }
    Dictionary snapshot;
    snapshot.reserve(3);
    snapshot.appendUnique("date", Date::now());
    snapshot.appendUnique("info", std::move(info));
    snapshot.appendUnique("alerts", std::move(alerts));
    return snapshot;
}

}  // namespace skelv
