/*
 * Builds deterministic sample Value trees for codec tests and gives gtest a typed-JSON printer for
 * Value. Both builders return a Dictionary envelope with an "event" string and an "info" payload.
 * The status snapshot draws every varying field from a fresh Lcg made on each call, so the same
 * process count always yields the same document. The snapshot mixes Bool, Int, UInt above the
 * signed range, Float, Double, String, Date, Data, null, nested and empty arrays, and non-ASCII
 * text, so one round trip touches each of these types.
 */
#include "SampleDocuments.hpp"

#include <string>

#include "core/TypedJson.hpp"

namespace skelv {
// gtest finds PrintTo through argument-dependent lookup in Value's namespace, so a failed
// comparison of two Values prints them as typed JSON.
void PrintTo(const Value& v, std::ostream* os) {
    *os << toTypedJson(v);
}
}  // namespace skelv

namespace skelv::testing {
namespace {

// Integers that fit the signed range are signed: the archive has one integer type and only
// values above 2^63-1 come back unsigned.

// Small deterministic generator so documents are identical between runs and tools.
struct Lcg {
    // Each Lcg starts from this fixed state, which makes every run draw the same sequence.
    std::uint64_t s = 0x2545F4914F6CDD1Dull;
    std::uint32_t next() {
        // One linear congruential step; unsigned arithmetic wraps modulo 2^64, so the overflow is
        // well defined.
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // Keeps bits 33 to 63, because the low bits of an LCG repeat with short periods; the
        // result lies in 0..2^31-1.
        return static_cast<std::uint32_t>(s >> 33);
    }
    // next() is at most 2^31-1 but is divided by 2^32, so unit() lies in [0, 0.5); for example the
    // "cpu" field below stays under 50.
    double unit() { return next() / 4294967296.0; }
};

// Includes multi-byte UTF-8 names; one is picked with rng.next() % 19.
const char* const kNames[] = {"launchd",    "kernel_task", "WindowServer", "mds_stores", "Safari",
                              "Mail",       "postgres",    "httpd",        "php-fpm",    "sshd",
                              "cron",       "Finder",      "Dock",         "Spotlight",  "coreaudiod",
                              "bluetoothd", "Kalender",    "Übersicht",    "时钟"};
const char* const kUsers[] = {"root", "_windowserver", "anna", "_www", "_postgres", "daemon"};

}  // namespace

// The order of rng draws is fixed: processes first, then cores, disks and interfaces. Adding or
// reordering a draw shifts every later value.
Value makeStatusSnapshotMessage(int processes) {
    Lcg rng;
    const Date now{787654321.125};

    Array procs;
    // processes is converted to size_t for the reserve.
    procs.reserve(static_cast<std::size_t>(processes));
    for (int i = 0; i < processes; ++i) {
        // The name is drawn before the user because it is also reused to build "path". Pid is 100
        // + 7i, so i = 2 gives 114. Only the first process gets ppid 0. residentMemory can reach
        // (2^31-1)*16, which needs the int64_t.
        const std::string name = kNames[rng.next() % std::size(kNames)];
        procs.emplace_back(Dictionary{
            {"pid", 100 + i * 7},
            {"ppid", i == 0 ? 0 : 1},
            {"name", name},
            {"user", kUsers[rng.next() % std::size(kUsers)]},
            {"path", "/Applications/" + name + ".app/Contents/MacOS/" + name},
            {"cpu", static_cast<float>(rng.unit() * 100.0)},
            {"cpuTime", rng.unit() * 86400.0},
            {"residentMemory", std::int64_t{rng.next()} * 16},
            {"threads", static_cast<int>(rng.next() % 64) + 1},
            {"startDate", Date{now.secondsSince2001 - rng.unit() * 1e6}},
        });
    }

    // Eight cores, each with user, system and idle shares stored as Float.
    Array cores;
    for (int c = 0; c < 8; ++c)
        cores.emplace_back(Dictionary{{"user", static_cast<float>(rng.unit() * 50)},
                                      {"system", static_cast<float>(rng.unit() * 20)},
                                      {"idle", static_cast<float>(rng.unit() * 30)}});

    // Three disks; only disk0 is the boot volume, and it is mounted at "/".
    Array disks;
    for (int d = 0; d < 3; ++d)
        disks.emplace_back(
            Dictionary{{"name", "disk" + std::to_string(d)},
                       {"mountPoint", d == 0 ? std::string("/") : "/Volumes/Data" + std::to_string(d)},
                       {"totalSize", std::int64_t{500107862016}},
                       {"freeSize", std::int64_t{rng.next()} * 37},
                       {"smartStatus", "Verified"},
                       {"isBootVolume", d == 0}});

    // bytesIn starts above INT64_MAX, so it stays UInt. bytesOut is 2^40 and fits the signed
    // range. The last MAC byte equals n.
    Array interfaces;
    for (int n = 0; n < 3; ++n)
        interfaces.emplace_back(
            Dictionary{{"name", "en" + std::to_string(n)},
                       {"address", "192.168.1." + std::to_string(10 + n)},
                       {"mac", Data{0x00, 0x1c, 0x42, 0x9e, 0x11, static_cast<std::uint8_t>(n)}},
                       {"bytesIn", std::uint64_t{18446744073709551000ull} + std::uint64_t(n)},
                       {"bytesOut", std::int64_t{1} << 40},
                       {"rateIn", rng.unit() * 1e6},
                       {"rateOut", rng.unit() * 1e5}});

    // Each top-level key holds one info section. "note" is null, and the SMC and battery sections
    // are empty arrays.
    Dictionary info{
        {"kSkelvCPUInfo", Dictionary{{"cores", std::move(cores)},
                                     {"loadAverage", Array{1.25, 0.75, 0.5}},
                                     {"model", "Apple M2 Pro"}}},
        {"kSkelvMemoryInfo", Dictionary{{"total", std::int64_t{34359738368}},
                                        {"free", std::int64_t{2147483648}},
                                        {"fileChachedMemory", std::int64_t{8589934592}},
                                        {"swapUsed", 0},
                                        {"pressure", 1}}},
        {"kSkelvProcessInfo", Dictionary{{"processes", std::move(procs)}, {"count", processes}}},
        {"kSkelvDiskInfo", std::move(disks)},
        {"kSkelvNetworkInfo", Dictionary{{"interfaces", std::move(interfaces)}, {"publicIP", "203.0.113.7"}}},
        {"kSkelvSMCInfo", Dictionary{{"temperatures", Array{}}, {"fans", Array{}}}},
        {"kSkelvComputerInfo", Dictionary{{"model", "Mac14,12"},
                                          {"serial", "C02XK1ZZJGH5"},
                                          {"osVersion", "13.4.1"},
                                          {"bootDate", Date{now.secondsSince2001 - 123456.5}},
                                          {"note", nullptr}}},
        {"kSkelvBatteryInfo", Array{}},
    };
    // The second message uses typographic quotes, which makes the string multi-byte UTF-8.
    Array alerts{
        Dictionary{{"kind", 2}, {"id", "alertDiskUsage_disk0"}, {"message", "Startup disk is almost full"}},
        Dictionary{{"kind", 1}, {"id", "alertProcessCPU_1234"}, {"message", "„Safari“ uses 98 % CPU"}}};
    // The snapshot carries the same "now" Date that anchors startDate and bootDate.
    Dictionary snapshot{{"date", now}, {"info", std::move(info)}, {"alerts", std::move(alerts)}};
    return Dictionary{{"event", "monitor:push"}, {"info", std::move(snapshot)}};
}

// The password holds a double quote and a backslash, so any JSON writer has to escape it.
// updateInterval is a Float, not a Double.
Value makeLoginMessage() {
    Dictionary record{
        {"email", "anna@example.org"},
        {"serial", "C02XK1ZZJGH5"},
        {"name", "Anna’s MacBook Pro"},
        {"password", "p@ss\"word\\"},
        {"kind", "monitor"},
        {"metadata",
         Dictionary{{"updateInterval", 3.0f}, {"model", "Mac14,12"}, {"routerIP", "192.168.1.1"}}},
    };
    return Dictionary{{"event", "login:auth"}, {"info", std::move(record)}};
}

}  // namespace skelv::testing
