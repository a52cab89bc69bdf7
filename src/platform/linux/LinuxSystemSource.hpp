#pragma once
// Serves the kernel values the collectors read by name, and the machine's
// serial-number bytes, from the Linux files under a root directory.
//
//   name                              source
//   hw.memsize                        /proc/meminfo MemTotal (bytes, 8; re-read after a minute)
//   hw.physicalcpu / hw.packages      sysfs topology: distinct (package, core) / packages (4)
//   hw.logicalcpu                     /sys/devices/system/cpu/online, else cpuN directories (4)
//   hw.cpufrequency                   cpufreq base_frequency, else cpuinfo_max_freq, else
//                                     /proc/cpuinfo "cpu MHz" (Hz, 8)
//   hw.busfrequency                   not published on Linux: fails
//   machdep.cpu.brand_string          /proc/cpuinfo "model name" (or "Hardware", "cpu model", "uarch")
//   hw.model                          DMI product_name, else /proc/device-tree/model
//   kern.hostname                     /proc/sys/kernel/hostname
//   net.link.generic.system.ifcount   highest ifindex under /sys/class/net (4, signed)
//   serial-number bytes               /proc/device-tree/serial-number, else DMI product_serial

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "monitors/SystemSource.hpp"
#include "platform/linux/KeptFile.hpp"

namespace skelv::platform {

class LinuxSystemSource : public SystemSource {
public:
    explicit LinuxSystemSource(std::string root = "/");

    std::optional<std::vector<int>> nameToMib(std::string_view name) const override;
    std::optional<Data> readMib(std::span<const int> mib) const override;
    std::optional<Data> serialNumberBytes() const override;

private:
    std::optional<Data> read(int id) const;
    std::string path(const char* p) const { return underRoot(root_, p); }

    std::string root_;
    mutable std::mutex mutex_;
    mutable KeptFile meminfo_;
    mutable std::optional<std::uint64_t> memTotal_;
    mutable std::chrono::steady_clock::time_point memTotalRead_;
    // (name, directory inode) -> ifindex, so the interface count costs one
    // directory read per call once every interface is known.
    mutable std::map<std::pair<std::string, unsigned long>, int> ifindexCache_;
    mutable KeptDirectory netDir_;
};

/// Highest interface index among the entries of the interface directory
/// (<root>/sys/class/net), using and refreshing cache; -1 when unreadable.
int highestInterfaceIndex(KeptDirectory& netDir, std::map<std::pair<std::string, unsigned long>, int>& cache);

/// Parsed CPU list such as "0-3,8,10-11" -> number of CPUs; -1 when malformed.
int countCpuList(const std::string& list);

/// Value of a "key : value" line of /proc/cpuinfo (first processor), or "".
std::string cpuinfoField(const std::string& cpuinfo, const std::string& key);

}  // namespace skelv::platform
