#pragma once
// Byte counts as short decimal texts ("1.5" "KB"); number and unit are always
// produced separately and joined by the caller.

#include <cstdint>
#include <string>

namespace skelv {

double scaleForBase10Value(std::uint64_t value);
std::string stringForBase10Value(std::uint64_t value);
/// Unit text ("B", "KB", "MB", "GB", "TB"), localised.
std::string sizeUnitForBase10Value(std::uint64_t value);

}  // namespace skelv
