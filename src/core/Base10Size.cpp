/*
 * Turns a byte count into a decimal number and a unit using powers of 1000. The scale and the unit
 * use the same four thresholds, so both always pick the same step: 1,500 bytes gives "1.5" and
 * "KB".
 */
#include "core/Base10Size.hpp"

#include <cstdio>

#include "core/Localization.hpp"

namespace skelv {

double scaleForBase10Value(std::uint64_t v) {
    // For counts of 1000 TB or more the scale stays 1e-12, so the number simply grows past 1000 in
    // TB.
    if (v < 1000ULL) return 1;
    if (v < 1000000ULL) return 0.001;
    if (v < 1000000000ULL) return 0.000001;
    if (v < 1000000000000ULL) return 1e-9;
    return 1e-12;
}

std::string stringForBase10Value(std::uint64_t v) {
    const double x = scaleForBase10Value(v) * static_cast<double>(v);
    char buf[32];
    // Below 100, one decimal is kept; from 100 the value is truncated to an integer, so 123,456
    // bytes gives 123.456 and then "123".
    if (x < 100.0) std::snprintf(buf, sizeof buf, "%.1f", x);
    else std::snprintf(buf, sizeof buf, "%d", static_cast<int>(x));
    return buf;
}

std::string sizeUnitForBase10Value(std::uint64_t v) {
    const char* unit = "TB";
    if (v < 1000ULL) unit = "B";
    else if (v < 1000000ULL) unit = "KB";
    else if (v < 1000000000ULL) unit = "MB";
    else if (v < 1000000000000ULL) unit = "GB";
    return SkelvLocalizedString(unit);
}

}  // namespace skelv
