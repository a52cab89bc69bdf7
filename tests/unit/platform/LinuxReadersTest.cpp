// The Linux readers on the fixture trees of a laptop, a virtual machine
// without DMI and a many-core server with bonded links.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/ethtool.h>

#include <filesystem>

#include "../../fixtures/ServerTree.hpp"
#include "monitors/BatteryMonitor.hpp"
#include "monitors/ComputerInfoMonitor.hpp"
#include "monitors/CpuMonitor.hpp"
#include "monitors/MachineIdentity.hpp"
#include "monitors/MemoryMonitor.hpp"
#include "monitors/NetworkMonitor.hpp"
#include "monitors/RvSysCtl.hpp"
#include "platform/linux/LinuxComputerFacts.hpp"
#include "platform/linux/LinuxMemoryStatistics.hpp"
#include "platform/linux/LinuxNetworkSource.hpp"
#include "platform/linux/LinuxPowerSources.hpp"
#include "platform/linux/LinuxProcessorLoad.hpp"
#include "platform/linux/LinuxSystemSource.hpp"

namespace skelv::platform {
namespace {

namespace fs = std::filesystem;
using fixtures::writeFile;

// Fixture roots come from SKELV_FIXTURES_DIR, which the tests expect the build to define.
const std::string kLaptop = std::string(SKELV_FIXTURES_DIR) + "/laptop";
const std::string kVm = std::string(SKELV_FIXTURES_DIR) + "/vm";

// Installs a LinuxSystemSource rooted at the given tree for the shared readers. The destructor
// clears it, so later tests do not read this tree.
struct System {
    explicit System(const std::string& root) { setSystemSource(std::make_shared<LinuxSystemSource>(root)); }
    ~System() { setSystemSource(nullptr); }
};

/// A private copy of a fixture tree that a test may change.
struct TempTree {
    fs::path root;
    // mkdtemp replaces the X's with a unique name and creates the directory. The recursive copy
    // keeps symlinks as links rather than copying their targets.
    explicit TempTree(const std::string& from = "") {
        char tmpl[] = "/tmp/skelv-fixture-XXXXXX";
        root = ::mkdtemp(tmpl);
        if (!from.empty())
            fs::copy(from, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    ~TempTree() { fs::remove_all(root); }
    std::string str() const { return root.string(); }
};

// The callback is never called, so the address request never completes and cannot affect what
// these tests compare.
class NoHttp : public HttpClient {
public:
    void get(const std::string&, std::function<void(HttpResult)>) override {}
};

// Chooses the 4- or 8-byte reader by sizeof(T) and returns nullopt on failure, so a test can
// compare the result against nullopt to check that a value is absent.
template <typename T>
std::optional<T> sysctlNumber(const char* name) {
    T v{};
    bool ok = false;
    if constexpr (sizeof(T) == 4)
        ok = RvSysCtl_Read_UnsignedInt32(name, reinterpret_cast<std::uint32_t*>(&v));
    else
        ok = RvSysCtl_Read_UnsignedInt64(name, reinterpret_cast<std::uint64_t*>(&v));
    if (!ok) return std::nullopt;
    return v;
}

TEST(LinuxSystemSource, KernelValuesOfTheLaptop) {
    System sys(kLaptop);
    // The memory size is the meminfo total in kB times 1024: 16303428 × 1024 bytes.
    EXPECT_EQ(sysctlNumber<std::uint64_t>("hw.memsize"), 16303428ULL * 1024);
    EXPECT_EQ(sysctlNumber<std::uint32_t>("hw.logicalcpu"), 4u);
    EXPECT_EQ(sysctlNumber<std::uint32_t>("hw.physicalcpu"), 2u);
    EXPECT_EQ(sysctlNumber<std::uint32_t>("hw.packages"), 1u);
    EXPECT_EQ(sysctlNumber<std::uint64_t>("hw.cpufrequency"), 2800000000ULL) << "the base, not the turbo";
    EXPECT_EQ(sysctlNumber<std::uint64_t>("hw.busfrequency"), std::nullopt);
    std::uint32_t narrow = 0;
    // The width check applies on the Linux source as well, and a failed read leaves narrow at 0.
    EXPECT_FALSE(RvSysCtl_Read_UnsignedInt32("hw.memsize", &narrow)) << "8-byte value, 4-byte reader";
    EXPECT_EQ(CpuMonitor::cpuBrandString(), "11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz");
    EXPECT_EQ(machineModelIdentifier(), "20XW0055GE");
    EXPECT_EQ(SystemSerialNumber(), "PF2ABCDE") << "sysfs line feed is not part of the serial";
    std::optional<std::string> host;
    EXPECT_TRUE(RvSysCtl_Read_NSString("kern.hostname", &host));
    EXPECT_EQ(host, "kari-thinkpad");
    std::int32_t count = 0;
    EXPECT_TRUE(RvSysCtl_Read_Int32("net.link.generic.system.ifcount", &count));
    EXPECT_EQ(count, 3);
    EXPECT_FALSE(RvSysCtl_Read_Int32("kern.nosuch", &count));
}

TEST(LinuxSystemSource, VirtualMachineWithoutDmi) {
    System sys(kVm);
    EXPECT_EQ(machineModelIdentifier(), "Unknown Model");
    EXPECT_FALSE(SystemSerialNumber().has_value());
    // The megahertz figure is scaled to hertz: 2449998000 Hz is 2449.998 MHz.
    EXPECT_EQ(sysctlNumber<std::uint64_t>("hw.cpufrequency"), 2449998000ULL)
        << "from cpu MHz without cpufreq";
    EXPECT_EQ(sysctlNumber<std::uint32_t>("hw.packages"), 2u);
    std::int32_t count = 0;
    EXPECT_TRUE(RvSysCtl_Read_Int32("net.link.generic.system.ifcount", &count));
    EXPECT_EQ(count, 7) << "the highest index, not the number of interfaces";
}

TEST(LinuxSystemSource, DeviceTreeSerialIsSplitByTheByteRule) {
    TempTree t(kVm);
    // The explicit lengths keep the embedded zero bytes that a C string would cut off. The serial
    // then follows the same split rule as serialNumberFromBytes, and the model's trailing zero is
    // dropped.
    writeFile(t.root / "proc/device-tree/serial-number", std::string("XYZ\0ABC\0\0", 9));
    writeFile(t.root / "proc/device-tree/model", std::string("Raspberry Pi 4 Model B Rev 1.4\0", 32));
    System sys(t.str());
    EXPECT_EQ(SystemSerialNumber(), "ABCXYZ");
    EXPECT_EQ(machineModelIdentifier(), "Raspberry Pi 4 Model B Rev 1.4");
}

TEST(LinuxSystemSource, CpuListsAndCpuinfoFields) {
    // Ranges and single numbers are summed: "0,2-3,8" gives 1 + 2 + 1 = 4. An empty list, a
    // descending range or a non-number gives -1, while a trailing newline is accepted.
    EXPECT_EQ(countCpuList("0-63\n"), 64);
    EXPECT_EQ(countCpuList("0,2-3,8"), 4);
    EXPECT_EQ(countCpuList("0"), 1);
    EXPECT_EQ(countCpuList(""), -1);
    EXPECT_EQ(countCpuList("3-1"), -1);
    EXPECT_EQ(countCpuList("a"), -1);
    EXPECT_EQ(cpuinfoField("processor\t: 0\nmodel name\t: X Y\n", "model name"), "X Y");
    // The key must match whole: "cpu" does not pick up the "cpu MHz" line, so the result is empty.
    EXPECT_EQ(cpuinfoField("cpu MHz\t: 1\n", "cpu"), "");
}

// The aggregate "cpu" line and non-processor lines are skipped. Processor N fills slots 4N to 4N+3
// with user, system + irq + softirq + steal, idle + iowait, and nice; guest fields are ignored.
// For cpu0 that is 10, 51, 405, 2.
TEST(LinuxProcessorLoad, StatLinesMapOntoFourCountersKeptIn32Bits) {
    std::vector<std::uint32_t> c;
    // user nice system idle iowait irq softirq steal guest guest_nice
    ASSERT_TRUE(
        parseProcStat("cpu  9 9 9 9 9 9 9 9 9 9\ncpu0 10 2 30 400 5 6 7 8 1 1\n"
                      "cpu2 4294967301 0 0 0 0 0 0 0 0 0\nintr 5\n",
                      c));
    ASSERT_EQ(c.size(), 12u) << "processor 2 at position 2; the offline processor 1 reads zero";
    EXPECT_THAT(std::vector<std::uint32_t>(c.begin(), c.begin() + 4),
                testing::ElementsAre(10, 30 + 6 + 7 + 8, 405, 2));
    EXPECT_THAT(std::vector<std::uint32_t>(c.begin() + 4, c.begin() + 8), testing::ElementsAre(0, 0, 0, 0));
    EXPECT_EQ(c[8], 5u) << "2^32 + 5 kept modulo 2^32";
    // Text with no per-processor line is a parse failure.
    EXPECT_FALSE(parseProcStat("intr 1\n", c));
}

TEST(LinuxProcessorLoad, CpuMonitorOnTheLaptopAndTheServer) {
    {
        System sys(kLaptop);
        // On the first sample there is no earlier one to subtract, so usage comes straight from
        // the counters.
        CpuMonitor cpu(std::make_shared<LinuxProcessorLoad>(kLaptop));
        auto d = cpu.getData(3);
        ASSERT_TRUE(d);
        const auto& logical = *d->find("kSkelvCPUInfo")->find("logicalCpuUsage")->array();
        ASSERT_EQ(logical.size(), 4u);
        // cpu0: user 1393, system 162 + 12, idle 911 + 10, nice 112
        EXPECT_FLOAT_EQ(*logical[0].find("usage")->getIf<float>(),
                        (1393.0f + 174 + 112) / (1393.0f + 174 + 112 + 921));
        // The laptop's 4 threads fold into 2 cores.
        EXPECT_EQ(d->find("kSkelvCPUInfo")->find("physicalCpuUsage")->array()->size(), 2u);
    }
    TempTree t;
    fixtures::ServerTree server{t.root};
    server.build();
    System sys(t.str());
    CpuMonitor cpu(std::make_shared<LinuxProcessorLoad>(t.str()));
    EXPECT_EQ(cpu.logicalCpuCount(), 64u);
    EXPECT_EQ(cpu.physicalCpuCount(), 32u);
    EXPECT_EQ(cpu.packageCount(), 2u);
    // The first update only records a baseline. The counters written next differ from it by 300
    // busy and 100 idle ticks, so every core reads 300 / 400 = 0.75.
    cpu.getData(3);
    server.writeStat(1000 + 300, 9000 + 100);
    auto d = cpu.getData(3);
    ASSERT_TRUE(d);
    const auto& physical = *d->find("kSkelvCPUInfo")->find("physicalCpuUsage")->array();
    ASSERT_EQ(physical.size(), 32u);
    EXPECT_FLOAT_EQ(*physical[31].find("usage")->getIf<float>(), 0.75f);

    // Linux numbers each core's second thread after all first threads: core k
    // is processors k and k + 32, so core 1 must not take processor 2's usage.
    std::string stat = "cpu  0 0 0 0\n";
    // Processor c < 32 is busy for c of 64 ticks, and processors 32 to 63 are fully idle. Only
    // processor k holds the value k/64, so core k shows it only if it is paired with processor k +
    // 32.
    for (int c = 0; c < 64; ++c)
        stat += "cpu" + std::to_string(c) + " " + std::to_string(c < 32 ? c : 0) + " 0 0 " +
                std::to_string(c < 32 ? 64 - c : 64) + " 0 0 0 0 0 0\n";
    writeFile(t.root / "proc/stat", stat);
    CpuMonitor fresh(std::make_shared<LinuxProcessorLoad>(t.str()));
    auto first = fresh.getData(3);
    ASSERT_TRUE(first);
    const auto& cores = *first->find("kSkelvCPUInfo")->find("physicalCpuUsage")->array();
    ASSERT_EQ(cores.size(), 32u);
    for (int k : {0, 1, 5, 31}) {
        EXPECT_EQ(cores[k].find("cpuID")->toInt64(), k);
        EXPECT_FLOAT_EQ(*cores[k].find("usage")->getIf<float>(), static_cast<float>(k) / 64.0f)
            << "core " << k;
    }
}

TEST(LinuxMemoryStatistics, MeminfoMapping) {
    System sys(kLaptop);
    LinuxMemoryStatistics stats(kLaptop);
    auto s = stats.sample();
    ASSERT_TRUE(s);
    // Meminfo counts in kB become pages by dividing by the kB per page. The compressor figure is
    // in bytes and is divided by the page size. Swap used is total minus free.
    const std::uint64_t page = *s->pageSize;
    const std::uint64_t kbPerPage = page / 1024;
    EXPECT_EQ(s->active_count, 4000000 / kbPerPage);
    EXPECT_EQ(s->inactive_count, 2000000 / kbPerPage);
    EXPECT_EQ(s->free_count, 8123456 / kbPerPage);
    EXPECT_EQ(s->wire_count, (40000 + 120000 + 16000 + 24000) / kbPerPage);
    EXPECT_EQ(s->external_page_count, 3200000 / kbPerPage);
    EXPECT_EQ(s->compressor_page_count, 20480 * 1024 / page);
    EXPECT_EQ(s->swapTotal, 8388604ULL * 1024);
    EXPECT_EQ(s->swapUsed, (8388604ULL - 8126460) * 1024);
    EXPECT_EQ(s->memoryStatusLevel, 75u) << "12227571 of 16303428 kB available";

    MemoryMonitor memory(std::make_shared<LinuxMemoryStatistics>(kLaptop));
    auto d = memory.getData(3);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d->find("kSkelvMemoryInfo")->find("physicalRam"), Value(std::uint64_t{16303428ULL * 1024}));

    // With no available-memory line, the level uses free + cached: 250 of 1000 kB is 25. The last
    // argument is compressed memory in bytes: 8192 / 4096 = 2 pages.
    auto vm = memorySampleFromMeminfo(
        "MemTotal: 1000 kB\nMemFree: 100 kB\nCached: 150 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n", 4096, 8192);
    ASSERT_TRUE(vm);
    EXPECT_EQ(vm->memoryStatusLevel, 25u) << "old kernels: free + cached";
    EXPECT_EQ(vm->compressor_page_count, 2u) << "zram memory counts as compressor pages";
    EXPECT_EQ(vm->swapTotal, 0u);
    EXPECT_FALSE(memorySampleFromMeminfo("MemFree: 1 kB\n", 4096, 0)) << "no MemTotal: no statistics";
}

TEST(LinuxMemoryStatistics, ZramDevicesAreCounted) {
    TempTree t(kVm);
    // The third column is taken as the device's memory use in bytes, so compressor pages are
    // 131072 divided by the page size.
    writeFile(t.root / "sys/block/zram0/mm_stat",
              "   409600    102400    131072        0   131072        0        0\n");
    LinuxMemoryStatistics stats(t.str());
    auto s = stats.sample();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->compressor_page_count, 131072 / *s->pageSize);
}

TEST(LinuxNetworkSource, MediaWordAndInterfaceTypeTables) {
    const std::tuple<long long, int, const char*> media[] = {
        {1000, PORT_TP, "1000baseT"},           {100, PORT_TP, "100baseTX"},
        {10, PORT_TP, "10baseT/UTP"},           {2500, PORT_TP, "2500baseT"},
        {5000, PORT_TP, "5000baseT"},           {10000, PORT_TP, "10GbaseT"},
        {1000, PORT_FIBRE, "1000baseSX"},       {10000, PORT_FIBRE, "10GbaseSR"},
        {100, PORT_FIBRE, "100baseFX"},         {10000, PORT_DA, "10GbaseCX4"},
        {1000, PORT_DA, "1000baseCX"},          {10, PORT_BNC, "10base2/BNC"},
        {10, PORT_AUI, "10base5/AUI"},          {25000, PORT_FIBRE, "Unknown Media Subtype"},
        {-1, PORT_TP, "Unknown Media Subtype"}, {1000, PORT_OTHER, "Unknown Media Subtype"},
    };
    // The word encodes speed and port type; speed and port together pick the subtype. A speed not
    // in the table, a negative speed or an unlisted port reads as unknown.
    for (auto [speed, port, name] : media) {
        const std::int32_t word = ethernetMediaWord(speed, port);
        EXPECT_EQ(mediaTypeName(word), "Ethernet");
        EXPECT_EQ(mediaSubtypeName(word), name) << speed << " on port " << port;
    }
    const std::tuple<int, LinkKind, const char*> types[] = {
        {1, LinkKind::Plain, "Ethernet"},
        {1, LinkKind::Wireless, "Ethernet"},
        {1, LinkKind::Bond, "IEEE802.3ad Link Aggregate"},
        {1, LinkKind::Vlan, "Layer 2 Virtual LAN using 802.1Q"},
        {1, LinkKind::Bridge, "Unknown Interface"},
        {772, LinkKind::Plain, "Loopback"},
        {512, LinkKind::Plain, "PPP"},
        {776, LinkKind::Plain, "IPv6-to-IPv4 tunnel interface"},
        {778, LinkKind::Plain, "Generic Tunnel Interface"},
        {24, LinkKind::Plain, "FireWire (IEEE1394)"},
        {65534, LinkKind::Plain, "Other Type"},
    };
    // For hardware type 1, the link kind decides: bond and VLAN have their own names, a bridge
    // reads as unknown, and plain and wireless read as Ethernet. The unlisted type 65534 falls
    // through to "Other Type".
    for (auto [arphrd, kind, name] : types)
        EXPECT_EQ(interfaceTypeToNSString(interfaceMIBType(arphrd, kind)), name) << arphrd;
}

// Returns a pointer into data's interface list, or null if the name is absent. The pointer is
// valid only while data lives.
const Value* listed(const Dictionary& data, const std::string& name) {
    for (const auto& e : *data.find("kSkelvNetworkInfo")->find("interfaceList")->array()) {
        if (e.find("interfaceName")->toStringView() == name) return &e;
    }
    return nullptr;
}

std::vector<std::string> listedNames(const Dictionary& data) {
    std::vector<std::string> names;
    for (const auto& e : *data.find("kSkelvNetworkInfo")->find("interfaceList")->array())
        names.emplace_back(e.find("interfaceName")->toStringView());
    return names;
}

TEST(LinuxNetworkSource, LaptopWithWifiAndADisconnectedPort) {
    System sys(kLaptop);
    double clock = 5000;
    // Stands in for the system's address list, giving the wireless link a link-layer and an IPv4
    // address.
    AddressLister lister = [](std::vector<InterfaceAddress>& list) {
        list.push_back({"wlp0s20f3", AddressFamily::Link, Data{0x3c, 0x58, 0xc2, 0x01, 0x02, 0x03}});
        list.push_back({"wlp0s20f3", AddressFamily::Inet, Data{192, 168, 1, 23}});
        return true;
    };
    // The clock is captured by reference, so the test sets the time each update sees.
    NetworkMonitor net(std::make_shared<LinuxNetworkSource>(kLaptop, lister, [&] { return clock; }),
                       std::make_shared<NoHttp>(), "http://h");
    auto d = net.getData(3);
    ASSERT_TRUE(d);
    EXPECT_THAT(listedNames(*d), testing::UnorderedElementsAre("enp0s31f6", "wlp0s20f3"));
    const Value* wifi = listed(*d, "wlp0s20f3");
    EXPECT_EQ(wifi->find("mediaTypeStr")->toStringView(), "IEEE802.11");
    EXPECT_TRUE(wifi->find("active")->toBool());
    EXPECT_EQ(wifi->find("ipAddress")->toStringView(), "192.168.1.23");
    EXPECT_EQ(wifi->find("macAddress")->toStringView(), "3c:58:c2:01:02:03");
    const Value* wired = listed(*d, "enp0s31f6");
    EXPECT_EQ(wired->find("mediaTypeStr")->toStringView(), "Ethernet");
    EXPECT_FALSE(wired->find("active")->toBool()) << "no carrier";
    // A byte count above 2^32 survives as a 64-bit value.
    EXPECT_EQ(*wired->find("receivedBytes"), Value(std::uint64_t{5000000000ULL}));
    EXPECT_EQ(*wired->find("mtu"), Value(std::uint64_t{1500}));
}

TEST(LinuxNetworkSource, ServerWithBondVlanBridgeAndTunnelAndRatesFromSysfs) {
    TempTree t;
    fixtures::ServerTree server{t.root};
    server.build();
    System sys(t.str());
    double clock = 1000;
    NetworkMonitor net(std::make_shared<LinuxNetworkSource>(t.str(), nullptr, [&] { return clock; }),
                       std::make_shared<NoHttp>(), "http://h");
    auto d = net.getData(3);
    ASSERT_TRUE(d);
    EXPECT_EQ(listedNames(*d).size(), 30u) << "32 interfaces less loopback and the tunnel";
    EXPECT_EQ(listed(*d, "lo"), nullptr);
    EXPECT_EQ(listed(*d, "tun0"), nullptr);
    EXPECT_EQ(listed(*d, "bond0")->find("interfaceType")->toStringView(), "IEEE802.3ad Link Aggregate");
    EXPECT_EQ(listed(*d, "bond0.100")->find("interfaceType")->toStringView(),
              "Layer 2 Virtual LAN using 802.1Q");
    EXPECT_EQ(listed(*d, "eno1")->find("mediaSubtype")->toStringView(), "10GbaseT");
    EXPECT_EQ(*listed(*d, "eno1")->find("baudRate"), Value(std::uint64_t{10000000000ULL}));
    EXPECT_EQ(listed(*d, "eth20")->find("mediaSubtype")->toStringView(), "1000baseT");

    // Rates compare each update with the one before. The second update records the counters at +3
    // s. Received bytes then rise by 3000000 over the next 3 s, so the third update reads 3000000
    // / 3 = 1000000 bytes per second.
    clock += 3;
    net.getData(3);
    server.setCounters("eno1", 3000000 + 3000000, 1500000);
    clock += 3;
    auto third = net.getData(3);
    EXPECT_DOUBLE_EQ(listed(*third, "eno1")->find("receivedDataRate")->toDouble(), 1000000.0);

    // An interface that goes away drops out; one that appears is picked up.
    server.removeInterface("eth20");
    // addInterface is followed by a separate write of the ifindex file, and the next update picks
    // up the new link.
    server.addInterface("eth40", 40, 1, "100");
    writeFile(t.root / "sys/class/net/eth40/ifindex", "40\n");
    auto changed = net.getData(3);
    EXPECT_EQ(listed(*changed, "eth20"), nullptr);
    ASSERT_NE(listed(*changed, "eth40"), nullptr);
    EXPECT_EQ(listed(*changed, "eth40")->find("mediaSubtype")->toStringView(), "100baseTX");
}

TEST(LinuxNetworkSource, ProcNetDevLinesAndTheirPrecedenceOverSysfs) {
    std::vector<std::pair<std::string, std::vector<std::uint64_t>>> rows;
    // The two header lines and the "bad" line with too few fields are skipped. For each remaining
    // line, the callback gets four leading counters: received bytes, received packets, sent bytes,
    // sent packets. The largest 64-bit value parses without overflow.
    EXPECT_TRUE(parseProcNetDev(
        "Inter-|   Receive |  Transmit\n face |bytes packets|bytes\n"
        "    lo: 762553763  139742    0    0    0     0          0         0 762553763  139742    0    0    "
        "0     0       0"
        "          0\nveryverylongnam: 18446744073709551615 1 0 0 0 0 0 0 2 3 0 0 0 0 0 0\nbad: 1 2\n",
        [&](std::string_view name, const std::uint64_t* c) {
            rows.push_back({std::string(name), {c, c + 4}});
        }));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].first, "lo");
    EXPECT_EQ(rows[0].second, (std::vector<std::uint64_t>{762553763, 139742, 762553763, 139742}));
    EXPECT_EQ(rows[1].first, "veryverylongnam");
    EXPECT_EQ(rows[1].second, (std::vector<std::uint64_t>{18446744073709551615ULL, 1, 2, 3}));

    TempTree t(kLaptop);
    // The sysfs count is set to 1. The result keeps the /proc/net/dev figure, which shows that
    // file takes precedence.
    writeFile(t.root / "sys/class/net/wlp0s20f3/statistics/rx_bytes", "1\n");
    System sys(t.str());
    NetworkMonitor net(std::make_shared<LinuxNetworkSource>(t.str()), std::make_shared<NoHttp>(), "http://h");
    auto d = net.getData(3);
    EXPECT_EQ(*listed(*d, "wlp0s20f3")->find("receivedBytes"), Value(std::uint64_t{987654321}))
        << "/proc/net/dev first; the virtual machine's tree has none and reads sysfs";
}

TEST(LinuxNetworkSource, VirtualMachineLinkWithUnknownSpeed) {
    System sys(kVm);
    NetworkMonitor net(std::make_shared<LinuxNetworkSource>(kVm, nullptr, [] { return 1.0; }),
                       std::make_shared<NoHttp>(), "http://h");
    auto d = net.getData(3);
    ASSERT_TRUE(d);
    // Only ens3 is listed; loopback is excluded as on the server tree.
    EXPECT_THAT(listedNames(*d), testing::ElementsAre("ens3"));
    const Value* ens3 = listed(*d, "ens3");
    EXPECT_EQ(ens3->find("mediaTypeStr")->toStringView(), "Ethernet");
    EXPECT_EQ(ens3->find("mediaSubtype")->toStringView(), "Unknown Media Subtype");
    // An unknown link speed gives a baud rate of 0 rather than a failure.
    EXPECT_EQ(*ens3->find("baudRate"), Value(std::uint64_t{0}));
    EXPECT_EQ(*ens3->find("sentBytes"), Value(std::uint64_t{8589934592ULL})) << "64-bit counters";
}

TEST(LinuxComputerFacts, LaptopAndVirtualMachine) {
    // Boot time is the injected clock minus the tree's uptime of 3600.5 seconds.
    LinuxComputerFacts laptop(kLaptop, [] { return 1765533600.5; });
    auto v = laptop.osVersion();
    EXPECT_EQ(v.version, "12");
    EXPECT_EQ(v.name, "bookworm");
    EXPECT_EQ(v.type, "Linux");
    EXPECT_EQ(laptop.startupDisk(), "Kari Disk");
    EXPECT_DOUBLE_EQ(laptop.bootTime(), 1765533600.5 - 3600.5);
    auto gpu = laptop.gpuInfo();
    EXPECT_EQ(gpu.model, "Intel Corporation TigerLake-LP GT2 [Iris Xe Graphics]");
    EXPECT_EQ(gpu.screenResolution, "1920x1200");
    EXPECT_EQ(gpu.vramSize, 0u) << "the driver publishes no memory size";

    LinuxComputerFacts vm(kVm);
    v = vm.osVersion();
    EXPECT_EQ(v.version, "3.19.1");
    EXPECT_EQ(v.name, "Alpine Linux") << "no code name: the name";
    EXPECT_EQ(vm.startupDisk(), "vda1");
    auto none = vm.gpuInfo();
    EXPECT_FALSE(none.model.has_value());
    EXPECT_FALSE(none.screenResolution.has_value());
}

TEST(LinuxComputerFacts, GraphicsWithoutNamesAndWithMemoryAndOverlayRoot) {
    TempTree t(kVm);
    writeFile(t.root / "sys/class/drm/card1/device/vendor", "0x1002\n");
    writeFile(t.root / "sys/class/drm/card1/device/device", "0x73bf\n");
    writeFile(t.root / "sys/class/drm/card1/device/mem_info_vram_total", "17163091968\n");
    writeFile(t.root / "sys/class/drm/card1-DP-1/status", "connected\n");
    writeFile(t.root / "sys/class/drm/card1-DP-1/modes", "3840x2160\n");
    // With an overlay root mount, the startup disk is the filesystem type itself.
    writeFile(t.root / "proc/self/mountinfo", "1 0 0:50 / / rw - overlay overlay rw\n");
    LinuxComputerFacts facts(t.str());
    auto gpu = facts.gpuInfo();
    EXPECT_EQ(gpu.model, "1002:73bf") << "no pci.ids: the ids";
    EXPECT_EQ(gpu.vramSize, 17163091968ULL);
    EXPECT_EQ(gpu.screenResolution, "3840x2160");
    EXPECT_EQ(facts.startupDisk(), "overlay");
    // Double-quoted values drop their quotes and undo backslash escapes; single-quoted values only
    // drop their quotes.
    EXPECT_EQ(osReleaseValue("A=\"x \\\"y\\\"\"\nB='z'\n", "A"), "x \"y\"");
    EXPECT_EQ(osReleaseValue("A=\"x\"\nB='z'\n", "B"), "z");
    // The vendor is listed but device 0x1234 is not, so the vendor name alone is returned.
    EXPECT_EQ(pciName("10de  NVIDIA Corporation\n\t1b80  GP104\n", 0x10de, 0x1234), "NVIDIA Corporation");
}

TEST(LinuxComputerFacts, ComputerInfoMonitorOnTheLaptop) {
    System sys(kLaptop);
    ComputerInfoMonitor computer(std::make_shared<LinuxComputerFacts>(kLaptop));
    auto d = computer.getData(3);
    ASSERT_TRUE(d);
    const Value* p = d->find("kSkelvComputerInfo");
    EXPECT_EQ(p->find("OSType")->toStringView(), "Linux");
    EXPECT_EQ(p->find("model")->toStringView(), "20XW0055GE");
    EXPECT_EQ(p->find("serial")->toStringView(), "PF2ABCDE");
    EXPECT_EQ(p->find("hostname")->toStringView(), "kari-thinkpad");
    EXPECT_EQ(p->find("CPUBrand")->toStringView(), "11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz");
    EXPECT_NEAR(p->find("bootTime")->toDouble(), 3600.5, 5.0) << "running time, from the fixture's uptime";
}

// Maps sysfs file names to their contents, together with the expected capacity, minutes to full
// and minutes to empty.
struct Battery {
    const char* what;
    std::vector<std::pair<const char*, const char*>> files;
    int capacity, toFull, toEmpty;
};

TEST(LinuxPowerSources, BatteryMinutesTable) {
    // Worked minutes: 40500000 / 9000000 = 4.5 h = 270 to empty; (50000000 - 40500000) / 9000000
    // is about 1.06 h, or 63 to full. A charge of 2000000 at a current of magnitude 1000000 gives
    // 2 h = 120, and 2000000 of 4000000 gives capacity 50. The kernel's 1800 s gives 30. Zero
    // power gives 0.
    const Battery cases[] = {
        {"energy, discharging",
         {{"status", "Discharging"},
          {"capacity", "81"},
          {"energy_now", "40500000"},
          {"energy_full", "50000000"},
          {"power_now", "9000000"}},
         81,
         0,
         270},
        {"energy, charging",
         {{"status", "Charging"},
          {"capacity", "81"},
          {"energy_now", "40500000"},
          {"energy_full", "50000000"},
          {"power_now", "9000000"}},
         81,
         63,
         0},
        {"charge and signed current",
         {{"status", "Discharging"},
          {"charge_now", "2000000"},
          {"charge_full", "4000000"},
          {"current_now", "-1000000"}},
         50,
         0,
         120},
        {"kernel's own estimate wins",
         {{"status", "Discharging"},
          {"capacity", "10"},
          {"time_to_empty_now", "1800"},
          {"energy_now", "1"},
          {"energy_full", "2"},
          {"power_now", "1"}},
         10,
         0,
         30},
        {"no power reading",
         {{"status", "Discharging"},
          {"capacity", "60"},
          {"energy_now", "3"},
          {"energy_full", "5"},
          {"power_now", "0"}},
         60,
         0,
         0},
        {"full on the adapter",
         {{"status", "Full"},
          {"capacity", "100"},
          {"energy_now", "5"},
          {"energy_full", "5"},
          {"power_now", "0"}},
         100,
         0,
         0},
        {"nothing published", {{"status", "Unknown"}}, 0, 0, 0},
    };
    // Each case gets a fresh tree holding only BAT0, so no file leaks from one case into the next.
    for (const auto& c : cases) {
        TempTree t;
        const fs::path bat = t.root / "sys/class/power_supply/BAT0";
        writeFile(bat / "type", "Battery\n");
        for (auto [file, text] : c.files) writeFile(bat / file, std::string(text) + "\n");
        LinuxPowerSources power(t.str());
        auto list = power.powerSources();
        ASSERT_EQ(list.size(), 1u) << c.what;
        EXPECT_EQ(list[0].currentCapacity, c.capacity) << c.what;
        EXPECT_EQ(list[0].timeToFullCharge, c.toFull) << c.what;
        EXPECT_EQ(list[0].timeToEmpty, c.toEmpty) << c.what;
    }
}

TEST(LinuxPowerSources, LaptopOnBatteryThenOnItsAdapterAndADesktop) {
    TempTree t(kLaptop);
    BatteryMonitor battery(std::make_shared<LinuxPowerSources>(t.str()));
    auto d = battery.getData(3);
    const auto* list = d->find("kSkelvBatteryInfo")->find("batteries")->array();
    ASSERT_EQ(list->size(), 1u) << "the mouse's battery is not the machine's";
    EXPECT_EQ((*list)[0].find("capacity")->toInt64(), 81);
    EXPECT_EQ((*list)[0].find("timeLeft")->toInt64(), 270);
    EXPECT_FALSE((*list)[0].find("isCharging")->toBool());

    // Once the adapter is online and the battery is full, the battery counts as charging but has
    // no time left.
    writeFile(t.root / "sys/class/power_supply/AC/online", "1\n");
    writeFile(t.root / "sys/class/power_supply/BAT0/status", "Full\n");
    d = battery.getData(3);
    list = d->find("kSkelvBatteryInfo")->find("batteries")->array();
    EXPECT_TRUE((*list)[0].find("isCharging")->toBool()) << "adapter attached, battery full";
    EXPECT_EQ((*list)[0].find("timeLeft")->toInt64(), 0);

    // A tree with no battery still yields data, with an empty battery list.
    BatteryMonitor desktop(std::make_shared<LinuxPowerSources>(kVm));
    auto none = desktop.getData(3);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->find("kSkelvBatteryInfo")->find("batteries")->array()->empty());
}

}  // namespace
}  // namespace skelv::platform
