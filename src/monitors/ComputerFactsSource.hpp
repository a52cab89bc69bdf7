#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace skelv {

struct OSVersionInfo {
    std::string type;     // the operating system's family name
    std::string version;  // e.g. "12" or "10.11.6"
    std::string name;     // release name
};

struct GPUInfo {
    std::optional<std::string> model;
    std::uint64_t vramSize = 0;  // bytes
    std::optional<std::string> screenResolution;
};

/// Facts about the computer that the machine-identity and kernel-value readers do not give.
class ComputerFactsSource {
public:
    virtual ~ComputerFactsSource() = default;
    virtual OSVersionInfo osVersion() = 0;
    /// Seconds since 1970 when the machine started, 0 when unknown.
    virtual double bootTime() = 0;
    /// Display name of the volume mounted at the root.
    virtual std::string startupDisk() = 0;
    /// The first graphics processor and its first connected display.
    virtual GPUInfo gpuInfo() = 0;
    /// Wall-clock seconds since 1970.
    virtual double now() = 0;
};

}  // namespace skelv
