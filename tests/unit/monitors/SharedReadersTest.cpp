/*
 * Tests the shared kernel-value readers and machine-identity helpers against a fake system source,
 * and tests outputFromTask against real programs. ScopedFakeSystem installs the fake for one
 * test's scope. Each test fills its values, MIB table or serial bytes, then calls the free reader
 * functions, which query whatever source is installed at that moment. The checks fix the failure
 * rules: most readers leave their output as it was when a read fails, widths must match, text
 * stops at a zero byte, and a missing source or value gives a fixed fallback.
 */
#include <gtest/gtest.h>

#include "FakeSystemSource.hpp"
#include "monitors/MachineIdentity.hpp"
#include "monitors/RvSysCtl.hpp"
#include "monitors/Task.hpp"

namespace skelv {
namespace {

using test::ScopedFakeSystem;

TEST(RvSysCtl, RequestedWidthMustHoldTheValue) {
    ScopedFakeSystem sys;
    sys.fake->setNumber<std::uint64_t>("hw.memsize", 17179869184ULL);
    sys.fake->setNumber<std::uint32_t>("hw.logicalcpu", 8);

    std::int32_t narrow = -7;
    // hw.memsize holds 8 bytes and the output holds 4, so the read fails instead of storing part
    // of the value.
    EXPECT_FALSE(RvSysCtl_Read_Int32("hw.memsize", &narrow));
    EXPECT_EQ(narrow, -7) << "output untouched on failure";
    std::uint64_t wide = 0;
    EXPECT_TRUE(RvSysCtl_Read_UnsignedInt64("hw.memsize", &wide));
    EXPECT_EQ(wide, 17179869184ULL);

    // A shorter kernel value fills only its own leading bytes.
    std::uint64_t filled = 0xFFFFFFFF00000000ULL;
    // The existing comment holds on a little-endian host: the 4-byte value 8 overwrites only the
    // low half, so the high 0xFFFFFFFF survives.
    EXPECT_TRUE(RvSysCtl_Read_UnsignedInt64("hw.logicalcpu", &filled));
    EXPECT_EQ(filled, 0xFFFFFFFF00000008ULL);
}

TEST(RvSysCtl, UnknownAndNonAsciiNamesFailAndLeaveOutput) {
    ScopedFakeSystem sys;
    sys.fake->setNumber<std::int32_t>("kern.x", 1);
    std::int32_t v = 42;
    EXPECT_FALSE(RvSysCtl_Read_Int32("no.such.name", &v));
    // A name with bytes above 0x7F fails just like a name that was never registered.
    EXPECT_FALSE(RvSysCtl_Read_Int32("kern.\xC3\xA9", &v));
    EXPECT_FALSE(RvSysCtl_Read_Int32("", &v));
    EXPECT_EQ(v, 42);

    std::optional<std::string> s = "previous";
    // String reads differ from number reads on failure: afterwards the optional is empty, so
    // "previous" is gone.
    EXPECT_FALSE(RvSysCtl_Read_NSString("no.such.name", &s));
    EXPECT_FALSE(s.has_value()) << "a failed string read sets nothing";
}

TEST(RvSysCtl, NoInstalledSourceFails) {
    // Passing null removes any installed source. The readers here then fail, and the identity
    // helpers return their fixed fallbacks.
    setSystemSource(nullptr);
    std::uint64_t v = 5;
    EXPECT_FALSE(RvSysCtl_Read_UnsignedInt64("hw.memsize", &v));
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(machineModelIdentifier(), "Unknown Model");
    EXPECT_FALSE(SystemSerialNumber().has_value());
}

TEST(RvSysCtl, StringsStopAtFirstZeroAndInvalidUtf8StillCountsAsRead) {
    ScopedFakeSystem sys;
    // Text ends at the first zero byte, so the bytes after it ('c') are ignored.
    sys.fake->values["a"] = Data{'a', 'b', 0, 'c', 0};
    sys.fake->values["bad"] = Data{0xC3, 0x28, 0};
    std::optional<std::string> s;
    EXPECT_TRUE(RvSysCtl_Read_NSString("a", &s));
    EXPECT_EQ(s, "ab");
    // Bytes that are not valid UTF-8 still count as a successful read, but the optional is left
    // empty, so callers must check both the result and the optional.
    EXPECT_TRUE(RvSysCtl_Read_NSString("bad", &s));
    EXPECT_FALSE(s.has_value());

    // The MIB overload reaches the same value through the numeric path the fake assigns to the
    // name.
    auto mib = sys.fake->nameToMib("a");
    ASSERT_TRUE(mib);
    EXPECT_TRUE(RvSysCtl_Read_NSString_MIB(*mib, &s));
    EXPECT_EQ(s, "ab");
}

TEST(RvSysCtl, PlaceholdersReadNothing) {
    ScopedFakeSystem sys;
    sys.fake->setNumber<std::uint64_t>("vm.loadavg", 1);
    RvLoadavg load;
    std::uint64_t dev = 3;
    // These readers report failure even though the name holds a value, and the dev_t output keeps
    // its 3.
    EXPECT_FALSE(RvSysCtl_Read_StructLoadavg("vm.loadavg", &load));
    EXPECT_FALSE(RvSysCtl_Read_Dev_t("vm.loadavg", &dev));
    EXPECT_EQ(dev, 3u);
}

TEST(MachineIdentity, ModelFallsBackWhenMissingOrEmpty) {
    ScopedFakeSystem sys;
    EXPECT_EQ(machineModelIdentifier(), "Unknown Model");
    sys.fake->setString("hw.model", "");
    EXPECT_EQ(machineModelIdentifier(), "Unknown Model");
    sys.fake->setString("hw.model", "PowerEdge R7525");
    EXPECT_EQ(machineModelIdentifier(), "PowerEdge R7525");
}

// serialNumberFromBytes splits at the first byte that is zero or has its high bit set, and puts
// the text after the split first. Example: "XYZ", 0, "ABC" gives "ABC" + "XYZ". Non-positive bytes
// later in the tail are dropped: 'C', 0xFF, 'D' becomes "CD".
TEST(MachineIdentity, SerialBytesAreSplitAtTheFirstNonPositiveByte) {
    struct Case {
        const char* what;
        Data bytes;
        std::string expected;
    };
    // With no split byte, the first part stops after 255 bytes and the 256th byte is dropped like
    // a separator. So 299 'A' then 'B' gives the tail (43 'A' + 'B') followed by the first 255
    // 'A'.
    Data long300(300, 'A');
    long300[299] = 'B';
    const Case cases[] = {
        {"XYZ 0 ABC and trailing zeros", {'X', 'Y', 'Z', 0, 'A', 'B', 'C', 0, 0, 0}, "ABCXYZ"},
        {"no zero byte", {'C', '0', '2', 'X'}, "C02X"},
        {"empty", {}, ""},
        {"high-bit byte splits like a zero", {'A', 'B', 0x80, 'C', 0xFF, 'D'}, "CDAB"},
        {"newline is an ordinary byte", {'P', 'F', '\n'}, "PF\n"},
        {"leading zero", {0, 'A', 'B'}, "AB"},
        {"first text holds at most 255", long300, std::string(43, 'A') + "B" + std::string(255, 'A')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serialNumberFromBytes(c.bytes), c.expected) << c.what;
    }
    ScopedFakeSystem sys;
    // The fake starts with no serial bytes, so there is no serial until the test sets them.
    EXPECT_FALSE(SystemSerialNumber().has_value());
    sys.fake->serial = Data{'X', 'Y', 'Z', 0, 'A', 'B', 'C', 0};
    EXPECT_EQ(SystemSerialNumber(), "ABCXYZ");
}

TEST(OutputFromTask, ReturnsStandardOutputOnlyAndFailsSoftly) {
    // Only standard output is returned; the text the program writes to stderr is discarded.
    EXPECT_EQ(outputFromTask("/bin/sh", {"-c", "printf 'out put'; echo noise >&2"}), "out put");
    // Arguments reach the program untouched: no shell in between.
    EXPECT_EQ(outputFromTask("/bin/sh", {"-c", "printf '%s|' \"$@\"", "x", "a b", "$HOME;"}), "a b|$HOME;|");
    // A program that cannot be started gives an empty string rather than an error.
    EXPECT_EQ(outputFromTask("/nonexistent/program", {}), "");
    EXPECT_EQ(outputFromTask("/bin/sh", {"-c", "printf '\\377\\376'"}), "") << "not UTF-8";
}

// Once the 200 ms limit passes, the still-running program is killed, and even the "partial" it
// already wrote is discarded.
TEST(OutputFromTask, AProgramThatDoesNotFinishIsKilled) {
    EXPECT_EQ(
        outputFromTask("/bin/sh", {"-c", "printf partial; exec sleep 30"}, std::chrono::milliseconds(200)),
        "");
}

}  // namespace
}  // namespace skelv
