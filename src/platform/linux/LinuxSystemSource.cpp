#include "platform/linux/LinuxSystemSource.hpp"

#include <dirent.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

namespace skelv::platform {
namespace {

// Starts at 1 and sits last in every vector of kNames, where readMib finds it with back().
enum Id {
    kMemsize = 1,
    kPhysicalCpu,
    kLogicalCpu,
    kPackages,
    kCpuFrequency,
    kBusFrequency,
    kBrand,
    kModel,
    kHostname,
    kIfCount,
};

struct Name {
    const char* name;
    std::vector<int> mib;
};

// Vectors are private to this source; only their uniqueness matters.
const Name kNames[] = {
    {"hw.memsize", {6, kMemsize}},
    {"hw.physicalcpu", {6, kPhysicalCpu}},
    {"hw.logicalcpu", {6, kLogicalCpu}},
    {"hw.packages", {6, kPackages}},
    {"hw.cpufrequency", {6, kCpuFrequency}},
    {"hw.busfrequency", {6, kBusFrequency}},
    {"machdep.cpu.brand_string", {100, kBrand}},
    {"hw.model", {6, kModel}},
    {"kern.hostname", {1, kHostname}},
    {"net.link.generic.system.ifcount", {4, 18, 0, 1, kIfCount}},
};

template <typename T>
Data bytesOf(T v) {
    // Copies the value's bytes in native byte order, the raw layout callers read back.
    Data d(sizeof v);
    std::memcpy(d.data(), &v, sizeof v);
    return d;
}

Data textBytes(const std::string& s) {
    Data d(s.begin(), s.end());
    // Text answers carry a terminating NUL byte.
    d.push_back(0);
    return d;
}

// Leading side strips only spaces and tabs; the trailing side also strips line feeds and NULs,
// which end sysfs and proc text.
std::string trim(std::string s) {
    std::size_t b = 0;
    while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
    std::size_t e = s.size();
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\0')) --e;
    return s.substr(b, e - b);
}

bool isNumber(const char* s) {
    if (!*s) return false;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

/// Numbers of the cpuN directories under the sysfs cpu folder.
std::vector<int> cpuDirectories(const std::string& cpuDir) {
    std::vector<int> cpus;
    DIR* d = ::opendir(cpuDir.c_str());
    if (!d) return cpus;
    while (dirent* e = ::readdir(d)) {
        // The digit test rejects names such as cpufreq and cpuidle; the order is whatever readdir
        // yields.
        if (std::strncmp(e->d_name, "cpu", 3) == 0 && isNumber(e->d_name + 3))
            cpus.push_back(std::atoi(e->d_name + 3));
    }
    ::closedir(d);
    return cpus;
}

}  // namespace

// Counts each range inclusively: "0-3,8,10-11" gives 4 + 1 + 2 = 7. Empty text, a missing number,
// a descending range or a separator other than a comma gives -1.
int countCpuList(const std::string& list) {
    int count = 0;
    std::size_t i = 0;
    const std::string s = trim(list);
    if (s.empty()) return -1;
    while (i < s.size()) {
        char* end = nullptr;
        const long a = std::strtol(s.c_str() + i, &end, 10);
        if (end == s.c_str() + i) return -1;
        i = static_cast<std::size_t>(end - s.c_str());
        long b = a;
        if (i < s.size() && s[i] == '-') {
            ++i;
            b = std::strtol(s.c_str() + i, &end, 10);
            if (end == s.c_str() + i || b < a) return -1;
            i = static_cast<std::size_t>(end - s.c_str());
        }
        count += static_cast<int>(b - a + 1);
        if (i < s.size()) {
            if (s[i] != ',') return -1;
            ++i;
        }
    }
    return count;
}

std::string cpuinfoField(const std::string& cpuinfo, const std::string& key) {
    std::size_t pos = 0;
    while (pos < cpuinfo.size()) {
        std::size_t eol = cpuinfo.find('\n', pos);
        if (eol == std::string::npos) eol = cpuinfo.size();
        const std::string_view line(cpuinfo.data() + pos, eol - pos);
        const std::size_t colon = line.find(':');
        // Keys match exactly after trimming, and the first such line wins, which in /proc/cpuinfo
        // belongs to the first processor; an empty value also yields "".
        if (colon != std::string_view::npos && trim(std::string(line.substr(0, colon))) == key) {
            return trim(std::string(line.substr(colon + 1)));
        }
        pos = eol + 1;
    }
    return "";
}

int highestInterfaceIndex(KeptDirectory& netDir,
                          std::map<std::pair<std::string, unsigned long>, int>& cache) {
    std::vector<KeptDirectory::Entry> entries;
    if (!netDir.list(entries)) return -1;
    const std::string& dir = netDir.path();
    // Starting at 0 means a readable but empty directory reports 0, and only a failed listing
    // reports -1.
    int highest = 0;
    std::map<std::pair<std::string, unsigned long>, int> seen;
    for (auto& e : entries) {
        // The inode is part of the key, so an interface removed and recreated under the same name
        // has its ifindex read again.
        std::pair<std::string, unsigned long> key{std::move(e.name), e.ino};
        auto it = cache.find(key);
        int index = 0;
        if (it != cache.end()) {
            index = it->second;
        } else {
            long long v = 0;
            // An entry whose ifindex cannot be read is neither counted nor cached, so it is tried
            // again next call.
            if (!readInt64(dir + "/" + key.first + "/ifindex", v)) continue;
            index = static_cast<int>(v);
        }
        seen.emplace(std::move(key), index);
        if (index > highest) highest = index;
    }
    // Replacing the cache with this call's entries drops interfaces that have gone.
    cache = std::move(seen);
    return highest;
}

// root_ is declared before the file members, so it is set before they are built from it.
LinuxSystemSource::LinuxSystemSource(std::string root)
    : root_(std::move(root)),
      meminfo_(underRoot(root_, "/proc/meminfo")),
      netDir_(underRoot(root_, "/sys/class/net")) {}

std::optional<std::vector<int>> LinuxSystemSource::nameToMib(std::string_view name) const {
    for (const auto& n : kNames) {
        if (name == n.name) return n.mib;
    }
    return std::nullopt;
}

std::optional<Data> LinuxSystemSource::readMib(std::span<const int> mib) const {
    for (const auto& n : kNames) {
        // Only an exact match on the whole vector is accepted, so a prefix or a longer vector
        // fails.
        if (std::equal(mib.begin(), mib.end(), n.mib.begin(), n.mib.end())) return read(n.mib.back());
    }
    return std::nullopt;
}

std::optional<Data> LinuxSystemSource::read(int id) const {
    switch (id) {
        case kMemsize: {
            // MemTotal changes only when memory is plugged in or out: a minute-old value serves.
            std::lock_guard lock(mutex_);
            const auto now = std::chrono::steady_clock::now();
            if (!memTotal_ || now - memTotalRead_ > std::chrono::seconds(60)) {
                std::string text;
                if (!meminfo_.read(text)) return std::nullopt;
                const std::string total = cpuinfoField(text, "MemTotal");
                if (total.empty()) return std::nullopt;
                // The value is in kB and strtoull stops at the unit: "16384000 kB" gives 16384000
                // * 1024 = 16777216000 bytes.
                memTotal_ = std::strtoull(total.c_str(), nullptr, 10) * 1024;
                memTotalRead_ = now;
            }
            return bytesOf<std::uint64_t>(*memTotal_);
        }
        case kLogicalCpu: {
            // The online list counts only processors now online; the directory fallback also
            // counts offline ones.
            const int n = countCpuList(readTrimmed(path("/sys/devices/system/cpu/online")));
            if (n > 0) return bytesOf<std::uint32_t>(static_cast<std::uint32_t>(n));
            const auto dirs = cpuDirectories(path("/sys/devices/system/cpu"));
            if (dirs.empty()) return std::nullopt;
            return bytesOf<std::uint32_t>(static_cast<std::uint32_t>(dirs.size()));
        }
        case kPhysicalCpu:
        case kPackages: {
            const std::string cpuDir = path("/sys/devices/system/cpu");
            std::set<std::pair<long long, long long>> cores;
            std::set<long long> packages;
            for (int cpu : cpuDirectories(cpuDir)) {
                const std::string topo = cpuDir + "/cpu" + std::to_string(cpu) + "/topology/";
                long long package = 0;
                long long core = 0;
                // Offline processors have no topology; they are not counted.
                if (!readInt64(topo + "physical_package_id", package) || !readInt64(topo + "core_id", core))
                    continue;
                cores.emplace(package, core);
                packages.insert(package);
            }
            if (cores.empty()) return std::nullopt;
            // One walk over the topology serves both names; the id picks the distinct-package or
            // the distinct-(package, core) count.
            return bytesOf<std::uint32_t>(
                static_cast<std::uint32_t>(id == kPackages ? packages.size() : cores.size()));
        }
        case kCpuFrequency: {
            const std::string freq = path("/sys/devices/system/cpu/cpu0/cpufreq/");
            long long khz = 0;
            // cpufreq gives kHz, so 2400000 becomes 2400000000 Hz; the cpuinfo fallback gives MHz,
            // so "2400.000" becomes the same value through llround(v * 1e6).
            if ((readInt64(freq + "base_frequency", khz) || readInt64(freq + "cpuinfo_max_freq", khz)) &&
                khz > 0)
                return bytesOf<std::uint64_t>(static_cast<std::uint64_t>(khz) * 1000);
            std::string cpuinfo;
            if (!readFile(path("/proc/cpuinfo"), cpuinfo)) return std::nullopt;
            const std::string mhz = cpuinfoField(cpuinfo, "cpu MHz");
            if (mhz.empty()) return std::nullopt;
            const double v = std::strtod(mhz.c_str(), nullptr);
            if (!(v > 0)) return std::nullopt;
            return bytesOf<std::uint64_t>(static_cast<std::uint64_t>(std::llround(v * 1e6)));
        }
        case kBusFrequency:
            return std::nullopt;
        case kBrand: {
            std::string cpuinfo;
            if (!readFile(path("/proc/cpuinfo"), cpuinfo)) return std::nullopt;
            // Keys are tried in this order, and the first non-empty value wins.
            for (const char* key : {"model name", "Hardware", "cpu model", "uarch", "cpu"}) {
                std::string v = cpuinfoField(cpuinfo, key);
                if (!v.empty()) return textBytes(v);
            }
            return std::nullopt;
        }
        case kModel: {
            std::string model = readTrimmed(path("/sys/class/dmi/id/product_name"));
            if (model.empty()) model = readTrimmed(path("/proc/device-tree/model"));
            if (model.empty()) return std::nullopt;
            return textBytes(model);
        }
        case kHostname: {
            std::string host;
            if (!readFile(path("/proc/sys/kernel/hostname"), host)) return std::nullopt;
            // Trimming drops the line feed that ends the proc file.
            return textBytes(trim(host));
        }
        case kIfCount: {
            // Serialises use of the kept directory and the ifindex cache, both changed under this
            // const method.
            std::lock_guard lock(mutex_);
            const int n = highestInterfaceIndex(netDir_, ifindexCache_);
            if (n < 0) return std::nullopt;
            return bytesOf<std::int32_t>(n);
        }
        default:
            return std::nullopt;
    }
}

std::optional<Data> LinuxSystemSource::serialNumberBytes() const {
    std::string bytes;
    // Device-tree bytes are returned exactly as read, with no trimming.
    if (readFile(path("/proc/device-tree/serial-number"), bytes)) return Data(bytes.begin(), bytes.end());
    if (readFile(path("/sys/class/dmi/id/product_serial"), bytes)) {
        // sysfs ends the attribute with a line feed that is not part of the serial.
        while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == ' ')) bytes.pop_back();
        return Data(bytes.begin(), bytes.end());
    }
    return std::nullopt;
}

}  // namespace skelv::platform
