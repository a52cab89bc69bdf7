/*
 * Builds the Linux monitors and hands them to the caller. makeLinuxCollectors creates each
 * collector the options select, each wrapping a Linux reader rooted at options.root. release then
 * moves whichever were made into one list of DataMonitor pointers in a fixed order.
 * installLinuxSystemSource sets the process-wide system source; it has to run before
 * makeLinuxCollectors, because the collectors read static facts while they are constructed.
 */
#include "platform/linux/LinuxCollectors.hpp"

#include <algorithm>

#include "platform/linux/CurlHttpClient.hpp"
#include "platform/linux/LinuxComputerFacts.hpp"
#include "platform/linux/LinuxMemoryStatistics.hpp"
#include "platform/linux/LinuxNetworkSource.hpp"
#include "platform/linux/LinuxPowerSources.hpp"
#include "platform/linux/LinuxProcessorLoad.hpp"
#include "platform/linux/LinuxSystemSource.hpp"

namespace skelv::platform {

void installLinuxSystemSource(const std::string& root) {
    setSystemSource(std::make_shared<LinuxSystemSource>(root));
}

// Null members are skipped, so a collector left out by options.only leaves no gap in the list.
// Moving from each unique_ptr leaves that member null, so a second call returns an empty list.
std::vector<std::unique_ptr<DataMonitor>> LinuxCollectors::release() {
    std::vector<std::unique_ptr<DataMonitor>> list;
    if (cpu) list.push_back(std::move(cpu));
    if (memory) list.push_back(std::move(memory));
    if (network) list.push_back(std::move(network));
    if (computer) list.push_back(std::move(computer));
    if (battery) list.push_back(std::move(battery));
    return list;
}

LinuxCollectors makeLinuxCollectors(asio::io_context& mainContext, const LinuxCollectorOptions& options) {
    // An empty only list selects every collector. Otherwise the name must equal an entry exactly:
    // only = {"cpu", "network"} makes just those two and leaves memory, computer and battery null.
    auto wanted = [&](const char* name) {
        return options.only.empty() ||
               std::find(options.only.begin(), options.only.end(), name) != options.only.end();
    };
    LinuxCollectors c;
    if (wanted("cpu"))
        c.cpu = std::make_unique<CpuMonitor>(std::make_shared<LinuxProcessorLoad>(options.root));
    if (wanted("memory"))
        c.memory = std::make_unique<MemoryMonitor>(std::make_shared<LinuxMemoryStatistics>(options.root));
    if (wanted("network")) {
        // A client given in the options is shared as it is. Otherwise a libcurl client bound to
        // mainContext is made, and only when the network collector is wanted.
        auto http = options.http ? options.http : std::make_shared<CurlHttpClient>(mainContext);
        const std::string url = options.addressTestBaseURL.empty()
                                    ? NetworkMonitor::addressTestBaseURLFromEnvironment()
                                    : options.addressTestBaseURL;
        c.network =
            std::make_unique<NetworkMonitor>(std::make_shared<LinuxNetworkSource>(options.root), http, url);
    }
    if (wanted("computer"))
        c.computer =
            std::make_unique<ComputerInfoMonitor>(std::make_shared<LinuxComputerFacts>(options.root));
    if (wanted("battery"))
        c.battery = std::make_unique<BatteryMonitor>(std::make_shared<LinuxPowerSources>(options.root));
    return c;
}

}  // namespace skelv::platform
