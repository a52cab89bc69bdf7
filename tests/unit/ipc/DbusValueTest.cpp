/*
 * Checks the conversion between the program's Value type and sdbus-c++ variants: round trips of
 * each value kind, the D-Bus signature chosen for each, and how variant types with no matching
 * Value kind are mapped back. The round trip compares both equality and type(), so a value that
 * comes back equal but with a different kind still fails.
 */
#include <gtest/gtest.h>

#include "ipc/DbusValue.hpp"

using namespace skelv;

TEST(DbusValue, RoundTripKeepsTypesAndOrder) {
    const Value cases[] = {
        true,
        std::int64_t(-5),
        std::uint64_t(1) << 63,
        2.5,
        "text",
        Array{1, "two", Array{false}},
        Dictionary{{"z", 1}, {"a", Dictionary{{"inner", "x"}, {"b", 0.5}}}, {"m", Array{}}},
        Data{0, 1, 255},
    };
    for (const Value& v : cases) {
        const Value back = fromVariant(toVariant(v));
        EXPECT_EQ(back, v);
        EXPECT_EQ(back.type(), v.type());
    }
    // The keys are given out of alphabetical order. Reading back "zam" shows that the dictionary
    // keeps insertion order through its a{sv} form rather than sorting.
    const Dictionary ordered{{"z", 1}, {"a", 2}, {"m", 3}};
    std::string keys;
    const Value back = fromVariant(toVariant(ordered));
    for (const auto& [k, item] : *back.dictionary()) keys += k;
    EXPECT_EQ(keys, "zam");
}

TEST(DbusValue, SignaturesOnTheWire) {
    EXPECT_EQ(toVariant(true).peekValueType(), "b");
    // Signed integers go out as 64-bit x and unsigned ones as 64-bit t whatever their width, and a
    // float is widened to a double d.
    EXPECT_EQ(toVariant(3).peekValueType(), "x");
    EXPECT_EQ(toVariant(3u).peekValueType(), "t");
    EXPECT_EQ(toVariant(1.5f).peekValueType(), "d");
    EXPECT_EQ(toVariant("s").peekValueType(), "s");
    EXPECT_EQ(toVariant(Dictionary{}).peekValueType(), "a{sv}");
    EXPECT_EQ(toVariant(Array{}).peekValueType(), "av");
}

TEST(DbusValue, ForeignTypesBecomeNumbersOrStrings) {
    // Narrower D-Bus integers come back as the 64-bit kind with the same signedness, e.g. a uint8
    // 7 equals Value(7u) and a uint32 2^31 equals a uint64.
    EXPECT_EQ(fromVariant(sdbus::Variant(std::int32_t(-3))), Value(-3));
    EXPECT_EQ(fromVariant(sdbus::Variant(std::uint8_t(7))), Value(7u));
    EXPECT_EQ(fromVariant(sdbus::Variant(std::int16_t(9))), Value(9));
    EXPECT_EQ(fromVariant(sdbus::Variant(std::uint32_t(1) << 31)), Value(std::uint64_t(1) << 31));
    EXPECT_TRUE(fromVariant(sdbus::Variant(std::int32_t(1))).isNumber());
    // An object path becomes a plain string, a string vector becomes an Array, and a nested
    // variant is unwrapped; a struct has no Value form and comes back null.
    EXPECT_EQ(fromVariant(sdbus::Variant(sdbus::ObjectPath("/a/b"))), Value("/a/b"));
    EXPECT_EQ(fromVariant(sdbus::Variant(std::vector<std::string>{"a", "b"})), Value(Array{"a", "b"}));
    EXPECT_EQ(fromVariant(sdbus::Variant(sdbus::Variant(5))), Value(5));
    EXPECT_TRUE(fromVariant(sdbus::Variant(sdbus::Struct<int, int>(1, 2))).isNull());
    // A null member has no D-Bus form and is left out.
    EXPECT_EQ(fromVariant(toVariant(Dictionary{{"a", Value()}, {"b", 1}})), Value(Dictionary{{"b", 1}}));
}
