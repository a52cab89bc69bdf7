/*
 * Tests the typed JSON codec: reading each scalar and escape, the tagged {"$date"} and {"$data"}
 * forms, merging of repeated keys, exact line:column error messages, write-then-read round trips
 * and the base64 helpers. An object is read as a tag only when its single key is "$date" with a
 * number or "$data" with a base64 string. Any other shape stays a plain Dictionary.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "SampleDocuments.hpp"
#include "core/TypedJson.hpp"

namespace skelv {
namespace {

// A parse failure is recorded as a non-fatal expectation with the text and the error. A null Value
// is then returned so the remaining cases still run.
Value parse(std::string_view text) {
    std::string error;
    auto v = parseTypedJson(text, &error);
    EXPECT_TRUE(v) << text << ": " << error;
    return v ? *v : Value();
}

TEST(TypedJson, ReadsTypes) {
    struct Case {
        const char* json;
        Value expected;
    };
    const Case cases[] = {
        {"0", 0},
        {"-0", 0},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::uint64_t{9223372036854775808ull}},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"1.0", 1.0},
        {"1e2", 100.0},
        {"-2.5E-3", -0.0025},
        {"true", true},
        {"null", nullptr},
        {R"("a\"b\\c\/\n\t\u00e9\ud83d\ude00")", "a\"b\\c/\n\té😀"},
        {R"({"$date": 12})", Date{12}},
        {R"({"$date": -1.5})", Date{-1.5}},
        {R"({"$data": "AAEC/w=="})", Data{0, 1, 2, 255}},
        {R"({"$data": "AAE"})", Data{0, 1}},
        {R"({"$data": ""})", Data{}},
        {R"({"\u0024date": 12})", Dictionary{{"$date", 12}}},
        {R"({"$date": 1, "other": 2})", Dictionary{{"$date", 1}, {"other", 2}}},
        {R"({"a": 1, "b": [], "a": 2})", Dictionary{{"a", 2}, {"b", Array{}}}},
        {" [ 1 , \"x\" , { } ] ", Array{1, "x", Dictionary{}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.json), c.expected) << c.json;
    // NaN and Infinity are accepted as literals. NaN is checked with isnan because NaN never
    // compares equal.
    EXPECT_TRUE(std::isnan(parse("NaN").toDouble()));
    EXPECT_EQ(parse("[Infinity,-Infinity]"), Value(Array{std::numeric_limits<double>::infinity(),
                                                         -std::numeric_limits<double>::infinity()}));
}

TEST(TypedJson, RepeatedKeysKeepFirstPositionAndLastValue) {
    // Past a handful of keys the merge goes through a hash index; both paths must agree.
    for (int n : {3, 20}) {
        // Writes keys k0..k(n-1) twice with values i and then 100+i. For n = 3 the input ends with
        // "k2":102 and the expected output is {"k0":100,"k1":101,"k2":102}.
        std::string json = "{", expected = "{";
        for (int round = 0; round < 2; ++round)
            for (int i = 0; i < n; ++i) {
                json += "\"k" + std::to_string(i) + "\":" + std::to_string(round * 100 + i) + ",";
                if (round == 1) expected += "\"k" + std::to_string(i) + "\":" + std::to_string(100 + i) + ",";
            }
        // Each loop leaves a trailing comma, which becomes the closing brace.
        json.back() = '}';
        expected.back() = '}';
        EXPECT_EQ(toTypedJson(parse(json)), expected) << n;
    }
}

TEST(TypedJson, ReportsLineAndColumn) {
    struct Case {
        const char* json;
        const char* error;
    };
    // Columns count characters, not bytes: in {"é": x} the two-byte é is one column, so x is at
    // column 7. Errors about a whole string or number point at its first character. Errors about a
    // tag point at the object's opening brace.
    const Case cases[] = {
        {"", "1:1: expected a value, found end of input"},
        {"{\"a\": 1,\n  \"b\" 2}", "2:7: expected ':' after key, found '2'"},
        {"[1, 2", "1:6: expected ',' or ']' in array, found end of input"},
        {"{\"é\": x}", "1:7: expected a value, found 'x'"},
        {"\"abc", "1:1: unterminated string"},
        {"01", "1:1: leading zero in number"},
        {"1.", "1:3: expected a digit after '.', found end of input"},
        {"-", "1:2: expected a digit, found end of input"},
        {"18446744073709551616", "1:1: integer 18446744073709551616 does not fit in 64 bits"},
        {"-9223372036854775809", "1:1: integer -9223372036854775809 does not fit in 64 bits"},
        {"[\"\\x\"]", "1:4: invalid escape \\'x'"},
        {"\"\\ud800\"", "1:2: unpaired surrogate in \\u escape"},
        {"\"a\tb\"", "1:3: control character in string (escape it)"},
        {"\"\xC3(\"", "1:2: invalid UTF-8 in string"},
        {"{\"$date\": \"yesterday\"}", "1:1: \"$date\" needs a number of seconds since 2001-01-01"},
        {"{\"$data\": \"!!\"}", "1:1: \"$data\" needs a base64 string"},
        {"{1: 2}", "1:2: expected a string key, found '1'"},
        {"[1] 2", "1:5: unexpected '2' after the document"},
        {"tru", "1:1: unexpected 't'"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(parseTypedJson(c.json, &error)) << c.json;
        EXPECT_EQ(error, c.error) << c.json;
    }
    // 600 opening brackets exceed the parser's depth limit; only the wording "nesting deeper" is
    // checked.
    std::string deep(600, '[');
    std::string error;
    EXPECT_FALSE(parseTypedJson(deep, &error));
    EXPECT_NE(error.find("nesting deeper"), std::string::npos);
}

TEST(TypedJson, WritesWhatItReads) {
    const Value doc = testing::makeStatusSnapshotMessage(20);
    for (bool pretty : {false, true}) {
        // {pretty} selects compact or indented output through the options struct.
        const std::string text = toTypedJson(doc, {pretty});
        const Value back = parse(text);
        // Floats come back as doubles of the same value; compare through a second print.
        EXPECT_EQ(toTypedJson(back, {pretty}), text);
    }
    // Reals always read back as reals, with the same bits.
    for (double d : {1.0, 0.1, -0.0, 1e300, 5e-324, 123456789012345678.0, 1.0 / 3}) {
        const std::string text = toTypedJson(d);
        const Value back = parse(text);
        ASSERT_EQ(back.type(), Value::Type::Double) << text;
        EXPECT_EQ(std::signbit(back.toDouble()), std::signbit(d));
        EXPECT_EQ(back.toDouble(), d) << text;
    }
    // A whole double prints with ".0" so that it reads back as Double rather than Int. A float
    // prints in its shortest form.
    EXPECT_EQ(toTypedJson(1.0), "1.0");
    EXPECT_EQ(toTypedJson(0.25f), "0.25");
    EXPECT_EQ(toTypedJson(Dictionary{{"$data", 1}}), R"({"\u0024data":1})");
    EXPECT_EQ(parse(toTypedJson(Dictionary{{"$data", 1}})), Value(Dictionary{{"$data", 1}}));
    // Control characters are escaped and malformed UTF-8 is replaced, so the output is valid JSON.
    EXPECT_EQ(toTypedJson(std::string("a\x01\x7F\xFF\xC3")), "\"a\\u0001\\u007f\xEF\xBF\xBD\xEF\xBF\xBD\"");
    // Indentation is two spaces per level, but a tagged Date stays on one line with a space after
    // the colon.
    EXPECT_EQ(toTypedJson(Dictionary{{"l", Array{1, Date{2.5}}}}, {true}),
              "{\n  \"l\": [\n    1,\n    {\"$date\": 2.5}\n  ]\n}");
}

TEST(TypedJson, Base64) {
    // Lengths 0 to 9 cover all three remainders mod 3. Bytes are i*37+200 truncated to 8 bits, so
    // i = 2 gives 274 - 256 = 18.
    for (std::size_t n = 0; n < 10; ++n) {
        Data d;
        for (std::size_t i = 0; i < n; ++i) d.push_back(static_cast<std::uint8_t>(i * 37 + 200));
        auto back = base64Decode(base64Encode(d));
        ASSERT_TRUE(back) << n;
        EXPECT_EQ(*back, d);
    }
    EXPECT_EQ(base64Encode(Data{'f', 'o', 'o', 'b'}), "Zm9vYg==");
    // Embedded whitespace is rejected, and so is a single character, which cannot form a full
    // byte.
    EXPECT_FALSE(base64Decode("Zm9v Yg=="));
    EXPECT_FALSE(base64Decode("Z"));
}

}  // namespace
}  // namespace skelv
