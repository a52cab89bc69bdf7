/*
 * Tests the text, unit and scale helpers for byte counts shown in powers of 1000, up to TB, the
 * largest unit, which also has to hold UINT64_MAX.
 */
#include <gtest/gtest.h>

#include "core/Base10Size.hpp"

using namespace skelv;

TEST(Base10Size, TextAndUnitAcrossTheLadder) {
    struct Row {
        std::uint64_t v;
        const char* text;
        const char* unit;
    };
    // Below 100 in the unit the text has one decimal, and from 100 up none: 99960 is 99.96 KB,
    // under 100, so it keeps a decimal and rounds to 100.0, while 999999999999 stays in GB as 999
    // because whole values are truncated.
    const Row rows[] = {
        {0, "0.0", "B"},
        {50, "50.0", "B"},
        {999, "999", "B"},
        {1500, "1.5", "KB"},
        {99949, "99.9", "KB"},
        {99960, "100.0", "KB"},  // rounding happens after the test against 100
        {100000, "100", "KB"},
        {2500000, "2.5", "MB"},
        {999999999999ULL, "999", "GB"},  // truncated, not rounded
        {1000000000000ULL, "1.0", "TB"},
        {5000000000000000ULL, "5000", "TB"},
        {UINT64_MAX, "18446744", "TB"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(stringForBase10Value(r.v), r.text) << r.v;
        EXPECT_EQ(sizeUnitForBase10Value(r.v), r.unit) << r.v;
    }
    EXPECT_DOUBLE_EQ(scaleForBase10Value(1000), 0.001);
}
