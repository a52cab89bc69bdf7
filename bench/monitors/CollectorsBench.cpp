// One full update of the five Linux collectors (processor, memory, network,
// computer facts, batteries), on this machine and on a 64-processor,
// 32-interface fixture, beside the floor: the same kernel files read once
// with plain open/read/close (and, live, one getifaddrs). The media files
// (carrier, MTU, speed of each Ethernet or wireless interface) are read on the
// update's own cadence: when more than 5 s have passed since the last time.
// BM_FloorSysfs reads each interface's statistics files instead of /proc/net/dev.
//
// "Cold" runs wait 3 s between updates, as the daemon does, outside the timing.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../../tests/fixtures/ServerTree.hpp"
#include "monitors/SystemSource.hpp"
#include "platform/linux/KeptFile.hpp"
#include "platform/linux/LinuxCollectors.hpp"

namespace {

using namespace skelv;

class NoHttp : public HttpClient {
public:
    void get(const std::string&, std::function<void(HttpResult)>) override {}
};

std::string fixtureRoot() {
    static const std::string root = [] {
        const auto dir = std::filesystem::temp_directory_path() / "skelv-bench-server-tree";
        fixtures::ServerTree tree{dir, 64, 32};
        tree.build();
        return dir.string();
    }();
    return root;
}

std::string at(const std::string& root, const std::string& p) {
    return root == "/" ? p : root + p;
}

void plainRead(const std::string& path) {
    char buf[65536];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
}

void listDirectory(const std::string& path) {
    if (DIR* d = ::opendir(path.c_str())) {
        while (::readdir(d)) {
        }
        ::closedir(d);
    }
}

/// What the floor knows ahead, as the collectors learn it once: the zram
/// statistics and the media files of the interfaces that have a medium.
struct FloorPlan {
    std::vector<std::string> zram;
    std::vector<std::string> media;
    std::chrono::steady_clock::time_point lastMedia{};
    bool mediaRead = false;

    explicit FloorPlan(const std::string& root) {
        const std::string block = at(root, "/sys/block");
        if (DIR* d = ::opendir(block.c_str())) {
            while (dirent* e = ::readdir(d)) {
                if (std::string_view(e->d_name).starts_with("zram"))
                    zram.push_back(block + "/" + e->d_name + "/mm_stat");
            }
            ::closedir(d);
        }
        const std::string net = at(root, "/sys/class/net");
        if (DIR* d = ::opendir(net.c_str())) {
            while (dirent* e = ::readdir(d)) {
                if (e->d_name[0] == '.') continue;
                const std::string dir = net + "/" + e->d_name;
                long long type = 0;
                if (!platform::readInt64(dir + "/type", type)) continue;
                const bool wireless =
                    platform::exists(dir + "/wireless") || platform::exists(dir + "/phy80211");
                if (type != 1 && !wireless) continue;  // ARPHRD_ETHER
                for (const char* f : {"/mtu", "/carrier", "/speed"}) media.push_back(dir + f);
            }
            ::closedir(d);
        }
    }

    /// The media files, when the collector would query the media now.
    void mediaIfDue() {
        const auto now = std::chrono::steady_clock::now();
        if (mediaRead && now - lastMedia <= std::chrono::seconds(5)) return;
        mediaRead = true;
        lastMedia = now;
        for (const auto& f : media) plainRead(f);
    }
};

/// The kernel files one update reads, each read once with plain calls: the
/// processor and memory statistics (and zram's), every interface's counters in
/// /proc/net/dev, the interface and power-supply directories, the media files
/// when due, and (live) the address list.
void floorUpdate(const std::string& root, bool withAddresses, FloorPlan& plan) {
    plainRead(at(root, "/proc/stat"));
    plainRead(at(root, "/proc/meminfo"));
    for (const auto& f : plan.zram) plainRead(f);
    plainRead(at(root, "/proc/net/dev"));
    listDirectory(at(root, "/sys/class/net"));
    plan.mediaIfDue();
    listDirectory(at(root, "/sys/class/power_supply"));
    if (withAddresses) {
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) == 0) ::freeifaddrs(list);
    }
}

/// The same with each interface's sysfs statistics and MTU files instead of
/// /proc/net/dev: the cost of the per-interface reading that was avoided.
void sysfsFloorUpdate(const std::string& root, bool withAddresses, FloorPlan& plan) {
    plainRead(at(root, "/proc/stat"));
    plainRead(at(root, "/proc/meminfo"));
    for (const auto& f : plan.zram) plainRead(f);
    const std::string net = at(root, "/sys/class/net");
    if (DIR* d = ::opendir(net.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string dir = net + "/" + e->d_name;
            for (const char* f : {"/statistics/rx_bytes", "/statistics/tx_bytes", "/statistics/rx_packets",
                                  "/statistics/tx_packets", "/mtu"})
                plainRead(dir + f);
        }
        ::closedir(d);
    }
    plan.mediaIfDue();
    listDirectory(at(root, "/sys/class/power_supply"));
    if (withAddresses) {
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) == 0) ::freeifaddrs(list);
    }
}

struct Collectors {
    asio::io_context io;
    std::vector<std::unique_ptr<DataMonitor>> list;
    explicit Collectors(const std::string& root) {
        platform::installLinuxSystemSource(root);
        platform::LinuxCollectorOptions options;
        options.root = root;
        options.http = std::make_shared<NoHttp>();
        list = platform::makeLinuxCollectors(io, options).release();
        update();  // the first update reads the graphics facts once
    }
    void update() {
        for (auto& m : list) {
            benchmark::DoNotOptimize(m->getData(3));
            benchmark::DoNotOptimize(m->getAlerts());
        }
    }
};

void pauseThreeSeconds(benchmark::State& state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    state.ResumeTiming();
}

void BM_Update(benchmark::State& state, std::string root, bool cold) {
    if (root.empty()) root = fixtureRoot();
    Collectors c(root);
    for (auto _ : state) {
        if (cold) pauseThreeSeconds(state);
        c.update();
    }
    setSystemSource(nullptr);
}

void BM_Floor(benchmark::State& state, std::string root, bool cold) {
    const bool live = root == "/";
    if (root.empty()) root = fixtureRoot();
    FloorPlan plan(root);
    for (auto _ : state) {
        if (cold) pauseThreeSeconds(state);
        floorUpdate(root, live, plan);
    }
}

void BM_FloorSysfs(benchmark::State& state, std::string root, bool cold) {
    const bool live = root == "/";
    if (root.empty()) root = fixtureRoot();
    FloorPlan plan(root);
    for (auto _ : state) {
        if (cold) pauseThreeSeconds(state);
        sysfsFloorUpdate(root, live, plan);
    }
}

constexpr int kColdUpdates = 10;

BENCHMARK_CAPTURE(BM_Update, live_warm, std::string("/"), false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Floor, live_warm, std::string("/"), false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FloorSysfs, live_warm, std::string("/"), false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Update, fixture64x32_warm, std::string(), false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Floor, fixture64x32_warm, std::string(), false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FloorSysfs, fixture64x32_warm, std::string(), false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Update, live_cold, std::string("/"), true)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(kColdUpdates);
BENCHMARK_CAPTURE(BM_Floor, live_cold, std::string("/"), true)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(kColdUpdates);
BENCHMARK_CAPTURE(BM_Update, fixture64x32_cold, std::string(), true)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(kColdUpdates);
BENCHMARK_CAPTURE(BM_Floor, fixture64x32_cold, std::string(), true)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(kColdUpdates);

}  // namespace

BENCHMARK_MAIN();
