#pragma once
// One tick's status snapshot {"date", "info", "alerts"}: every collector in
// order, its data then its alerts.

#include <memory>
#include <span>

#include "core/Value.hpp"
#include "monitors/DataMonitor.hpp"

namespace skelv {

inline constexpr const char* kSkelvCPUInfo = "kSkelvCPUInfo";
inline constexpr const char* kSkelvMemoryInfo = "kSkelvMemoryInfo";
inline constexpr const char* kSkelvProcessInfo = "kSkelvProcessInfo";
inline constexpr const char* kSkelvDiskInfo = "kSkelvDiskInfo";
inline constexpr const char* kSkelvNetworkInfo = "kSkelvNetworkInfo";
inline constexpr const char* kSkelvSMCInfo = "kSkelvSMCInfo";
inline constexpr const char* kSkelvComputerInfo = "kSkelvComputerInfo";
inline constexpr const char* kSkelvBatteryInfo = "kSkelvBatteryInfo";

/// Asks each collector for getData(interval) then getAlerts and assembles the snapshot.
Dictionary collectSnapshot(std::span<const std::unique_ptr<DataMonitor>> monitors, float interval);

}  // namespace skelv
