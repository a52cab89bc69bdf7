#pragma once
// Power sources from /sys/class/power_supply: every supply of type Battery
// that powers the machine (scope not "Device"), in name order.
//   capacity          "capacity", else energy_now / energy_full (or charge_*) in percent
//   time to empty     while discharging: time_to_empty_now, else energy_now / power_now
//                     (or charge_now / current_now), in minutes; 0 otherwise
//   time to full      while charging: time_to_full_now, else (full - now) / power (or current)
//   adapter attached  any supply of type Mains or USB whose "online" is 1

#include <map>
#include <memory>
#include <string>

#include "monitors/PowerSourceReader.hpp"
#include "platform/linux/KeptFile.hpp"

namespace skelv::platform {

class LinuxPowerSources : public PowerSourceReader {
public:
    explicit LinuxPowerSources(std::string root = "/");
    ~LinuxPowerSources() override;

    std::vector<PowerSourceDescription> powerSources() override;
    bool externalPowerAdapterAttached() override;

private:
    struct Supply;
    void refresh();

    std::string dir_;
    KeptDirectory directory_;
    std::map<std::string, std::unique_ptr<Supply>> supplies_;
};

}  // namespace skelv::platform
