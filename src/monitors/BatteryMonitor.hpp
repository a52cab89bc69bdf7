#pragma once
// Power sources with charge and time estimates, under "kSkelvBatteryInfo".

#include <memory>

#include "monitors/DataMonitor.hpp"
#include "monitors/PowerSourceReader.hpp"

namespace skelv {

class BatteryMonitor : public DataMonitor {
public:
    explicit BatteryMonitor(std::shared_ptr<PowerSourceReader> reader);

    std::optional<Dictionary> getData(float interval) override;
    std::vector<Alert> getAlerts() override { return {}; }

private:
    std::shared_ptr<PowerSourceReader> reader_;
};

}  // namespace skelv
