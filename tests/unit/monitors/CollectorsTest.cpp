// Processor, memory, computer-facts and battery collectors on fake sources.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "FakeSystemSource.hpp"
#include "monitors/BatteryMonitor.hpp"
#include "monitors/ComputerInfoMonitor.hpp"
#include "monitors/CpuMonitor.hpp"
#include "monitors/MemoryMonitor.hpp"

namespace skelv {
namespace {

using test::ScopedFakeSystem;

// Hands out queued samples in order, one per call. An empty queue or a nullopt entry makes the
// query fail, so a test can script a failure between good samples.
class ScriptedLoad : public ProcessorLoadSource {
public:
    std::deque<std::optional<std::vector<std::uint32_t>>> samples;
    bool processorLoad(std::vector<std::uint32_t>& counters) override {
        if (samples.empty()) return false;
        auto s = samples.front();
        samples.pop_front();
        if (!s) return false;
        counters = *s;
        return true;
    }
};

/// user, system, idle, nice for each processor.
std::vector<std::uint32_t> ticks(std::initializer_list<std::array<std::uint32_t, 4>> cpus) {
    // Concatenates the four-counter groups into one flat vector in processor order, e.g. two
    // processors give eight values.
    std::vector<std::uint32_t> v;
    for (const auto& c : cpus) v.insert(v.end(), c.begin(), c.end());
    return v;
}

// Reads the usage of each entry in the named list under kSkelvCPUInfo; every key on the way is
// expected to be present.
std::vector<float> usages(const Dictionary& data, const char* list) {
    std::vector<float> out;
    for (const auto& e : *data.find("kSkelvCPUInfo")->find(list)->array())
        out.push_back(*e.find("usage")->getIf<float>());
    return out;
}

// Same walk as usages, but returns the cpuID of each entry.
std::vector<std::int64_t> ids(const Dictionary& data, const char* list) {
    std::vector<std::int64_t> out;
    for (const auto& e : *data.find("kSkelvCPUInfo")->find(list)->array())
        out.push_back(e.find("cpuID")->toInt64());
    return out;
}

struct CpuFixture {
    ScopedFakeSystem sys;
    std::shared_ptr<ScriptedLoad> load = std::make_shared<ScriptedLoad>();
    // Sets the counts and brand the monitor reads through the fake system. It also queues one
    // all-zero sample of four counters per logical processor ahead of any sample the test queues.
    CpuFixture(std::uint32_t logical, std::uint32_t physical) {
        sys.fake->setNumber<std::uint32_t>("hw.logicalcpu", logical);
        sys.fake->setNumber<std::uint32_t>("hw.physicalcpu", physical);
        sys.fake->setNumber<std::uint32_t>("hw.packages", 1);
        sys.fake->setString("machdep.cpu.brand_string", "Test CPU");
        load->samples.push_back(std::vector<std::uint32_t>(4 * logical, 0));  // the discarded probe
    }
};

// The first usage is measured against the zero sample. cpu0 has 30+10+10 busy ticks out of 100, so
// 0.5, which also shows that nice ticks count as busy (without them it would read 0.4); cpu1 is
// all idle, so 0. The next sample adds 100 user ticks to cpu0 only, so cpu0 reads 1.0.
TEST(CpuMonitor, FirstUpdateIsTheAverageSinceStartThenDeltas) {
    CpuFixture f(2, 2);
    f.load->samples.push_back(ticks({{30, 10, 50, 10}, {0, 0, 100, 0}}));
    f.load->samples.push_back(ticks({{130, 10, 50, 10}, {0, 0, 200, 0}}));
    CpuMonitor cpu(f.load);
    auto first = cpu.getData(3);
    ASSERT_TRUE(first);
    EXPECT_THAT(usages(*first, "logicalCpuUsage"), testing::ElementsAre(0.5f, 0.0f));
    EXPECT_EQ(usages(*first, "logicalCpuUsage"), usages(*first, "physicalCpuUsage"))
        << "r = 1: identical lists";
    auto second = cpu.getData(3);
    ASSERT_TRUE(second);
    EXPECT_THAT(usages(*second, "logicalCpuUsage"), testing::ElementsAre(1.0f, 0.0f))
        << "fully busy, fully idle";
}

// The deltas are taken modulo 2^32: user 0x10 - 0xFFFFFFF0 = 32, system 9 - 0xFFFFFFFF = 10, idle
// 0x60 - 0xFFFFFF00 = 352 and nice 0. That gives 42 busy ticks out of 394.
TEST(CpuMonitor, CountersThatWrappedPast32BitsGiveTheSmallDelta) {
    CpuFixture f(1, 1);
    f.load->samples.push_back(ticks({{0xFFFFFFF0u, 0xFFFFFFFFu, 0xFFFFFF00u, 5}}));
    f.load->samples.push_back(ticks({{0x10u, 9, 0x60u, 5}}));  // user +32, system +10, idle +352
    CpuMonitor cpu(f.load);
    // The first update reads the high sample against zero; only the second update crosses the
    // wrap.
    ASSERT_TRUE(cpu.getData(3));
    auto d = cpu.getData(3);
    ASSERT_TRUE(d);
    EXPECT_FLOAT_EQ(usages(*d, "logicalCpuUsage")[0], 42.0f / (42.0f + 352.0f));
}

// Eight logical and four physical processors give two threads per core, and logical processor i
// reads i/8. The physical list takes logical processors 0, 2, 4 and 6, renumbered 0 to 3.
TEST(CpuMonitor, ThreadsPerCoreGroupingTakesEachCoresFirstThread) {
    CpuFixture f(8, 4);
    std::vector<std::uint32_t> t;
    for (std::uint32_t i = 0; i < 8; ++i) t.insert(t.end(), {i, 0, 8 - i, 0});  // usage i/8
    f.load->samples.push_back(t);
    CpuMonitor cpu(f.load);
    auto d = cpu.getData(3);
    ASSERT_TRUE(d);
    EXPECT_THAT(ids(*d, "physicalCpuUsage"), testing::ElementsAre(0, 1, 2, 3));
    EXPECT_THAT(usages(*d, "physicalCpuUsage"), testing::ElementsAre(0.0f, 2.0f / 8, 4.0f / 8, 6.0f / 8));
    EXPECT_EQ(ids(*d, "logicalCpuUsage").size(), 8u);
}

// A physical count of zero, or one larger than the logical count (4 against 2), gives no whole
// number of threads per core, so only the logical list is filled.
TEST(CpuMonitor, UnknownOrImpossibleCoreCountsLeaveThePhysicalListEmpty) {
    for (auto [logical, physical] : {std::pair{2u, 0u}, std::pair{2u, 4u}}) {
        CpuFixture f(logical, physical);
        f.load->samples.push_back(ticks({{1, 0, 1, 0}, {1, 0, 1, 0}}));
        CpuMonitor cpu(f.load);
        auto d = cpu.getData(3);
        ASSERT_TRUE(d);
        EXPECT_EQ(usages(*d, "logicalCpuUsage").size(), 2u);
        EXPECT_TRUE(usages(*d, "physicalCpuUsage").empty()) << logical << "/" << physical;
    }
}

// Two equal samples give zero elapsed ticks, and the usage must then read 0 rather than 0/0.
TEST(CpuMonitor, NoElapsedTickReadsZeroNotNaN) {
    CpuFixture f(1, 1);
    f.load->samples.push_back(ticks({{5, 5, 5, 5}}));
    f.load->samples.push_back(ticks({{5, 5, 5, 5}}));
    CpuMonitor cpu(f.load);
    cpu.getData(3);
    auto d = cpu.getData(3);
    ASSERT_TRUE(d);
    EXPECT_EQ(usages(*d, "logicalCpuUsage")[0], 0.0f);
}

// The samples are zero, then 10 busy/10 idle, then a failure, then 20/30. The failure yields no
// data and keeps 10/10 as the base, so the third call measures 10 busy ticks out of 30.
TEST(CpuMonitor, FailedQueryReturnsNothingAndKeepsThePreviousSample) {
    CpuFixture f(1, 1);
    f.load->samples.push_back(ticks({{10, 0, 10, 0}}));
    f.load->samples.push_back(std::nullopt);
    f.load->samples.push_back(ticks({{20, 0, 30, 0}}));
    CpuMonitor cpu(f.load);
    ASSERT_TRUE(cpu.getData(3));
    EXPECT_FALSE(cpu.getData(3));
    auto d = cpu.getData(3);
    ASSERT_TRUE(d);
    EXPECT_FLOAT_EQ(usages(*d, "logicalCpuUsage")[0], 10.0f / 30.0f);
}

// Four processors are configured but only two records are supplied, so the list holds just those
// two.
TEST(CpuMonitor, FewerRecordsThanTheCountReadOnlyWhatExists) {
    CpuFixture f(4, 4);
    f.load->samples.push_back(ticks({{1, 0, 1, 0}, {1, 0, 1, 0}}));
    CpuMonitor cpu(f.load);
    auto d = cpu.getData(3);
    ASSERT_TRUE(d);
    EXPECT_EQ(usages(*d, "logicalCpuUsage").size(), 2u);
}

// Frequencies the fake does not set read 0, the counts come from the fake, and this collector
// raises no alerts.
TEST(CpuMonitor, StaticFactsWithFallbacks) {
    CpuFixture f(2, 1);
    f.load->samples.push_back(ticks({{1, 0, 1, 0}, {1, 0, 1, 0}}));
    CpuMonitor cpu(f.load);
    auto d = cpu.getData(3);
    ASSERT_TRUE(d);
    const Value* info = d->find("kSkelvCPUInfo")->find("info");
    EXPECT_EQ(info->find("cpuBrand")->toStringView(), "Test CPU");
    EXPECT_EQ(*info->find("busFrequency"), Value(std::uint64_t{0}));
    EXPECT_EQ(*info->find("cpuFrequency"), Value(std::uint64_t{0}));
    EXPECT_EQ(*info->find("logicalCpuCount"), Value(std::uint32_t{2}));
    EXPECT_EQ(*info->find("packageCount"), Value(std::uint32_t{1}));
    EXPECT_TRUE(cpu.getAlerts().empty());
}

// Each row runs payloadFor on a sample with 1,000,000 bytes of RAM and checks one key, in bytes,
// against a page count times the 4096-byte page size.
TEST(MemoryMonitor, PageArithmeticTable) {
    struct Case {
        const char* what;
        MemorySample s;
        const char* key;
        std::uint64_t expected;
    };
    MemorySample base;
    base.pageSize = 4096;
    base.active_count = 1000;
    base.inactive_count = 400;
    base.wire_count = 200;
    base.compressor_page_count = 50;
    base.external_page_count = 70;
    base.free_count = 9;
    base.swapTotal = 2000;
    base.swapUsed = 300;
    base.memoryStatusLevel = 77;
    MemorySample inverted = base;
    inverted.active_count = 300;
    inverted.inactive_count = 500;
    MemorySample noSwap = base;
    noSwap.swapTotal = 0;
    noSwap.swapUsed = 0;
    MemorySample failedSwap = base;
    failedSwap.swapTotal.reset();
    failedSwap.swapUsed.reset();
    MemorySample unknownLevel = base;
    unknownLevel.memoryStatusLevel.reset();
    // Worked values from base: used is 1250 pages, which here equals active 1000 + wired 200 +
    // compressed 50. apps is 600, active minus inactive. virtual is RAM 1,000,000 plus swap total
    // 2000. Swap used, 300, is already in bytes, and pressure 77 is the level as given. The
    // inverted sample has 300 active against 500 inactive, so apps stops at 0 instead of wrapping.
    const Case cases[] = {
        {"used", base, "usedMemory", 1250 * 4096ULL},
        {"apps", base, "appsMemory", 600 * 4096ULL},
        {"wired", base, "wiredMemory", 200 * 4096ULL},
        {"compressed", base, "compressedMemory", 50 * 4096ULL},
        {"file cache", base, "fileChachedMemory", 70 * 4096ULL},
        {"free", base, "freeMemory", 9 * 4096ULL},
        {"virtual", base, "virtualMemory", 1000000 + 2000},
        {"swap", base, "swapMemory", 300},
        {"apps stops at zero when inactive exceeds active", inverted, "appsMemory", 0ULL},
        {"no swap: swap", noSwap, "swapMemory", 0},
        {"no swap: virtual", noSwap, "virtualMemory", 1000000},
        {"failed swap: swap", failedSwap, "swapMemory", 0},
        {"failed swap: virtual", failedSwap, "virtualMemory", 1000000},
        {"pressure", base, "memoryPressurePercent", 77},
        {"pressure unknown", unknownLevel, "memoryPressurePercent", 0},
    };
    for (const auto& c : cases) {
        const Dictionary d = MemoryMonitor::payloadFor(c.s, 1000000);
        ASSERT_TRUE(d.find(c.key)) << c.what;
        EXPECT_EQ(static_cast<std::uint64_t>(d.find(c.key)->toInt64()), c.expected) << c.what;
    }
    // A full sample yields exactly 12 keys.
    EXPECT_EQ(MemoryMonitor::payloadFor(base, 1).size(), 12u);
}

// Returns whatever sample the test stored in next; while next is empty, the source reports no page
// statistics.
class FixedMemory : public MemoryStatisticsSource {
public:
    std::optional<MemorySample> next;
    std::optional<MemorySample> sample() override { return next; }
};

TEST(MemoryMonitor, NothingWithoutPageStatisticsAndRamFromTheKernelValue) {
    ScopedFakeSystem sys;
    auto src = std::make_shared<FixedMemory>();
    MemoryMonitor memory(src);
    // With no page statistics there is no data at all, even though a fake system is installed.
    EXPECT_FALSE(memory.getData(3));
    src->next = MemorySample{};
    // physicalRam comes from the fake's hw.memsize value, not from the sample, which here is
    // default-constructed.
    sys.fake->setNumber<std::uint64_t>("hw.memsize", 8589934592ULL);
    auto d = memory.getData(3);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d->find("kSkelvMemoryInfo")->find("physicalRam"), Value(std::uint64_t{8589934592ULL}));
}

// Fixed computer facts with a movable clock; gpuQueries counts how often graphics information is
// asked for.
class FakeFacts : public ComputerFactsSource {
public:
    double clock = 1000;
    int gpuQueries = 0;
    OSVersionInfo osVersion() override { return {"Linux", "12", "bookworm"}; }
    double bootTime() override { return 400.5; }
    std::string startupDisk() override { return "root"; }
    GPUInfo gpuInfo() override {
        ++gpuQueries;
        return GPUInfo{"Iris", 1024, "1920x1080"};
    }
    double now() override { return clock; }
};

// bootTime in the payload is now minus the source's boot time, 1000 - 400.5 = 599.5, and it grows
// by 3 when the clock moves by 3. Both payloads carry the same GPU entry from a single query, so
// graphics are fetched once and reused. The model and processor brand fall back to "Unknown Model"
// and an empty string when the fake has no value for them.
TEST(ComputerInfoMonitor, PayloadBootTimeRunsAndGraphicsIsQueriedOnce) {
    ScopedFakeSystem sys;
    sys.fake->setString("kern.hostname", "h1");
    sys.fake->setNumber<std::uint64_t>("hw.memsize", 42);
    sys.fake->serial = Data{'S', 'N'};
    auto facts = std::make_shared<FakeFacts>();
    ComputerInfoMonitor computer(facts);
    auto a = computer.getData(3);
    facts->clock += 3;
    auto b = computer.getData(3);
    ASSERT_TRUE(a && b);
    const Value* pa = a->find("kSkelvComputerInfo");
    const Value* pb = b->find("kSkelvComputerInfo");
    EXPECT_EQ(pa->find("OSVersion")->toStringView(), "12");
    EXPECT_EQ(pa->find("OSName")->toStringView(), "bookworm");
    EXPECT_EQ(pa->find("model")->toStringView(), "Unknown Model");
    EXPECT_EQ(pa->find("CPUBrand")->toStringView(), "");
    EXPECT_EQ(pa->find("serial")->toStringView(), "SN");
    EXPECT_EQ(pa->find("hostname")->toStringView(), "h1");
    EXPECT_EQ(pa->find("startupDisk")->toStringView(), "root");
    EXPECT_EQ(*pa->find("physicalMemory"), Value(std::uint64_t{42}));
    EXPECT_DOUBLE_EQ(pa->find("bootTime")->toDouble(), 599.5);
    EXPECT_DOUBLE_EQ(pb->find("bootTime")->toDouble() - pa->find("bootTime")->toDouble(), 3.0);
    EXPECT_EQ(*pa->find("GPU"), *pb->find("GPU"));
    EXPECT_EQ(pa->find("GPU")->find("screenResolution")->toStringView(), "1920x1080");
    EXPECT_EQ(facts->gpuQueries, 1);
}

// With nothing set in the fake, serial and hostname are still present, as empty strings, rather
// than left out.
TEST(ComputerInfoMonitor, MissingSerialAndHostNameAreEmptyStrings) {
    ScopedFakeSystem sys;
    ComputerInfoMonitor computer(std::make_shared<FakeFacts>());
    auto d = computer.getData(3);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->find("kSkelvComputerInfo")->find("serial")->toStringView(), "");
    EXPECT_EQ(d->find("kSkelvComputerInfo")->find("hostname")->toStringView(), "");
}

// Minor numbers 1 to 11 have names; 0, 12, 15 and -1 all read "Unknown".
TEST(ComputerInfoMonitor, ReleaseNameTable) {
    const std::pair<int, const char*> cases[] = {
        {0, "Unknown"},   {1, "Cheetah"},      {2, "Jaguar"},   {3, "Panther"},       {4, "Tiger"},
        {5, "Leopard"},   {6, "Snow Leopard"}, {7, "Lion"},     {8, "Mountain Lion"}, {9, "Mavericks"},
        {10, "Yosemite"}, {11, "El Capitan"},  {12, "Unknown"}, {15, "Unknown"},      {-1, "Unknown"}};
    for (auto [minor, name] : cases) EXPECT_EQ(OSXReleaseName(minor), name) << minor;
}

// Sizes use binary units: 1536 MB is 1536 × 2^20 = 1610612736 and 2 GB is 2 × 2^30. A bare number
// is taken as gigabytes, and empty text gives 0.
TEST(ComputerInfoMonitor, GraphicsMemoryText) {
    EXPECT_EQ(vramSizeFromText("1536 MB"), 1610612736ULL);
    EXPECT_EQ(vramSizeFromText("2 GB"), 2147483648ULL);
    EXPECT_EQ(vramSizeFromText("4 GB"), 4294967296ULL);
    EXPECT_EQ(vramSizeFromText("3"), 3221225472ULL) << "no unit word: gigabytes";
    EXPECT_EQ(vramSizeFromText(""), 0u);
}

// Returns the source list and adapter flag exactly as the test set them.
class FakePower : public PowerSourceReader {
public:
    std::vector<PowerSourceDescription> sources;
    bool adapter = false;
    std::vector<PowerSourceDescription> powerSources() override { return sources; }
    bool externalPowerAdapterAttached() override { return adapter; }
};

TEST(BatteryMonitor, OneEntryPerSourceAndTheAdapterIsTheMachines) {
    auto power = std::make_shared<FakePower>();
    BatteryMonitor battery(power);
    // With no sources the payload still exists and holds an empty batteries array.
    auto none = battery.getData(3);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->find("kSkelvBatteryInfo")->find("batteries")->array()->empty());

    // Two sources; the second is read back below as capacity 42, time left 95 and time to full
    // charge 0.
    power->sources = {{100, 0, 0}, {42, 0, 95}};
    power->adapter = true;
    auto two = battery.getData(3);
    ASSERT_TRUE(two);
    const auto& list = *two->find("kSkelvBatteryInfo")->find("batteries")->array();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].find("capacity")->toInt64(), 42);
    EXPECT_EQ(list[1].find("timeLeft")->toInt64(), 95);
    EXPECT_EQ(list[1].find("timeToFullCharge")->toInt64(), 0);
    // isCharging follows the machine-wide adapter flag for each entry, whatever that battery's
    // level.
    EXPECT_TRUE(list[0].find("isCharging")->toBool()) << "adapter attached, even with a full battery";
    EXPECT_TRUE(list[1].find("isCharging")->toBool());
    EXPECT_TRUE(battery.getAlerts().empty());
}

}  // namespace
}  // namespace skelv
