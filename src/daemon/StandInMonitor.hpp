#pragma once
// Placeholder for a collector that is not built on this platform yet: it
// reports nothing and raises no alerts, as a collector whose source fails.

#include "monitors/DataMonitor.hpp"

namespace skelv {

class StandInMonitor final : public DataMonitor {
public:
    std::optional<Dictionary> getData(float) override { return std::nullopt; }
    std::vector<Alert> getAlerts() override { return {}; }
};

}  // namespace skelv
