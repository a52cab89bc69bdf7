#pragma once
// What every collector promises the controller: per tick, getData then getAlerts.

#include <optional>
#include <vector>

#include "core/Alert.hpp"
#include "core/Value.hpp"

namespace skelv {

class DataMonitor {
public:
    virtual ~DataMonitor() = default;

    /// The collector's one-entry dictionary {key: payload}, or nothing when its
    /// main platform query failed. interval is the configured update interval.
    virtual std::optional<Dictionary> getData(float interval) = 0;

    /// Alerts of the last sample (possibly empty).
    virtual std::vector<Alert> getAlerts() = 0;
};

}  // namespace skelv
