/*
 * Checks Value's type tags, numeric views and Dictionary behaviour. Each scalar constructor keeps
 * its own type, and Bool is neither a number nor equal to 1. Numeric views truncate and saturate.
 * Dictionary keeps insertion order, and equality of nested values ignores dictionary order.
 */
#include <gtest/gtest.h>

#include "core/Value.hpp"

using namespace skelv;

TEST(Value, KeepsTheDistinctScalarTypes) {
    EXPECT_EQ(Value(true).type(), Value::Type::Bool);
    EXPECT_EQ(Value(3).type(), Value::Type::Int);
    EXPECT_EQ(Value(3u).type(), Value::Type::UInt);
    EXPECT_EQ(Value(1.5f).type(), Value::Type::Float);
    EXPECT_EQ(Value(1.5).type(), Value::Type::Double);
    EXPECT_EQ(Value("x").type(), Value::Type::String);
    EXPECT_EQ(Value(Date{1.25}).type(), Value::Type::DateTime);
    EXPECT_EQ(Value(Data{1, 2}).type(), Value::Type::Bytes);
    EXPECT_TRUE(Value().isNull());
    // A boolean is not a number, and a number is not a boolean.
    EXPECT_FALSE(Value(true).isNumber());
    EXPECT_NE(Value(true), Value(1));
}

// toInt64 truncates toward zero (-2.9 gives -2) and clamps values above the range to INT64_MAX. A
// string never converts to true.
TEST(Value, NumericViewsConvertLikeThePlatform) {
    EXPECT_EQ(Value(-2.9).toInt64(), -2);
    EXPECT_EQ(Value(1e300).toInt64(), INT64_MAX);
    EXPECT_EQ(Value(UINT64_MAX).toInt64(), INT64_MAX);
    EXPECT_TRUE(Value(7).toBool());
    EXPECT_FALSE(Value("1").toBool());
    EXPECT_DOUBLE_EQ(Value(true).toDouble(), 1.0);
}

// set on an existing key replaces the value where it stands, so the order stays "bac". erase
// returns false once the key is gone.
TEST(Dictionary, EnumeratesInInsertionOrderAndReplacesInPlace) {
    Dictionary d{{"b", 1}, {"a", 2}, {"c", 3}};
    d.set("a", "two");
    std::string order;
    for (const auto& [k, v] : d) order += k;
    EXPECT_EQ(order, "bac");
    EXPECT_EQ(d.find("a")->toStringView(), "two");
    EXPECT_TRUE(d.erase("b"));
    EXPECT_FALSE(d.erase("b"));
    EXPECT_EQ(d.size(), 2u);
}

TEST(Value, NestedEqualityIgnoresDictionaryOrder) {
    Value a = Dictionary{{"x", Array{1, "s", Dictionary{{"k", 2.5}}}}, {"y", Date{3}}};
    Value b = Dictionary{{"y", Date{3}}, {"x", Array{1, "s", Dictionary{{"k", 2.5}}}}};
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.find("x")->array()->size(), 3u);
    // A moved-to Value compares equal to the original contents.
    Value moved = std::move(a);
    EXPECT_EQ(moved, b);
}
