#pragma once
// The Linux collectors, ready for the controller, and the system source the
// kernel-value readers use.

#include <asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "monitors/BatteryMonitor.hpp"
#include "monitors/ComputerInfoMonitor.hpp"
#include "monitors/CpuMonitor.hpp"
#include "monitors/HttpClient.hpp"
#include "monitors/MemoryMonitor.hpp"
#include "monitors/NetworkMonitor.hpp"

namespace skelv::platform {

/// Installs a LinuxSystemSource on root as the process-wide system source.
/// Call before creating collectors (they read static facts when created).
void installLinuxSystemSource(const std::string& root = "/");

struct LinuxCollectors {
    std::unique_ptr<CpuMonitor> cpu;
    std::unique_ptr<MemoryMonitor> memory;
    std::unique_ptr<NetworkMonitor> network;  // also the source of routerIP for the login metadata
    std::unique_ptr<ComputerInfoMonitor> computer;
    std::unique_ptr<BatteryMonitor> battery;

    /// The collectors made, in the controller's order (processor, memory,
    /// network, computer information, batteries), ownership moved out.
    std::vector<std::unique_ptr<DataMonitor>> release();
};

struct LinuxCollectorOptions {
    std::string root = "/";
    /// Base URL of the address test; empty: SKELV_ADDRESS_TEST_URL, else the default.
    std::string addressTestBaseURL;
    /// HTTP client for the address test; null: a libcurl client posting to mainContext.
    std::shared_ptr<HttpClient> http;
    /// Names of the collectors to make ("cpu", "memory", "network", "computer",
    /// "battery"); empty: all five.
    std::vector<std::string> only;
};

/// Creates the collectors on the files under options.root. The system source
/// must be installed first (installLinuxSystemSource). The network collector
/// starts its first public-address request at once; completions run on mainContext.
LinuxCollectors makeLinuxCollectors(asio::io_context& mainContext, const LinuxCollectorOptions& options = {});

}  // namespace skelv::platform
