#pragma once
// Computer facts from the files under a root directory:
//   version, release name   /etc/os-release (else /usr/lib/os-release): VERSION_ID, and
//                           VERSION_CODENAME or else NAME
//   boot time               the wall clock minus /proc/uptime
//   startup disk            the root file system's label (/dev/disk/by-label), else its
//                           device name, from /proc/self/mountinfo
//   graphics                the first /sys/class/drm/cardN: PCI vendor and device named from
//                           pci.ids, memory from mem_info_vram_total where the driver publishes
//                           it, the first mode of the first connected connector

#include <functional>
#include <string>

#include "monitors/ComputerFactsSource.hpp"

namespace skelv::platform {

class LinuxComputerFacts : public ComputerFactsSource {
public:
    explicit LinuxComputerFacts(std::string root = "/", std::function<double()> clock = nullptr);

    OSVersionInfo osVersion() override;
    double bootTime() override;
    std::string startupDisk() override;
    GPUInfo gpuInfo() override;
    double now() override;

private:
    std::string path(const char* p) const;
    std::string root_;
    std::function<double()> clock_;
};

/// Value of KEY in os-release text (quotes and backslash escapes removed), or "".
std::string osReleaseValue(const std::string& text, const std::string& key);

/// "Vendor Device" for PCI ids from pci.ids text; "" when the vendor is unknown.
std::string pciName(const std::string& pciIds, unsigned vendor, unsigned device);

}  // namespace skelv::platform
