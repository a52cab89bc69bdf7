// skelvd: takes no arguments; runs until the service manager stops it.

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <sdbus-c++/sdbus-c++.h>

#include "core/Log.hpp"
#include "daemon/PlistPreferencesStore.hpp"
#include "daemon/SkelvMonitor.hpp"
#include "daemon/StandInMonitor.hpp"
#include "ipc/DbusControlChannel.hpp"
#include "monitors/MachineIdentity.hpp"
#include "platform/linux/LinuxCollectors.hpp"

int main() {
    using namespace skelv;
    log::open("skelvd");
    log::notice("SkelvMonitoring started");

    asio::io_context context;
    asio::signal_set signals(context, SIGINT, SIGTERM);
    signals.async_wait([&](const std::error_code& ec, int) {
        if (!ec) context.stop();
    });
    std::signal(SIGPIPE, SIG_IGN);

    platform::installLinuxSystemSource("/");
    auto collectors = platform::makeLinuxCollectors(context);
    SkelvMonitor::Dependencies deps;
    // Tick order; the process, disk and SMC collectors are not built for Linux yet.
    deps.monitors.push_back(std::move(collectors.cpu));
    deps.monitors.push_back(std::move(collectors.memory));
    deps.monitors.push_back(std::make_unique<StandInMonitor>());
    deps.monitors.push_back(std::make_unique<StandInMonitor>());
    deps.monitors.push_back(std::move(collectors.network));
    deps.monitors.push_back(std::make_unique<StandInMonitor>());
    deps.monitors.push_back(std::move(collectors.computer));
    deps.monitors.push_back(std::move(collectors.battery));
    deps.modelIdentifier = machineModelIdentifier;
    deps.serialNumber = [] { return SystemSerialNumber().value_or(""); };
    deps.preferences = std::make_unique<PlistPreferencesStore>(PlistPreferencesStore::defaultDirectory(),
                                                               kSkelvDaemonName);
    std::unique_ptr<SkelvMonitor> monitor;
    int exitStatus = 0;
    // Unreachable, the daemon is of no use: end so that the service manager restarts it.
    auto busLost = [&] {
        exitStatus = 1;
        context.stop();
    };
    try {
        deps.controlChannel =
            std::make_unique<DbusControlChannel>(context, sdbus::createSystemBusConnection(), busLost);
        monitor = std::make_unique<SkelvMonitor>(context, std::move(deps));
    } catch (const sdbus::Error& e) {
        // Without the bus nobody can control or read this daemon; let the service manager retry.
        log::printf(log::Level::Error, "cannot serve %s on the system bus: %s", kSkelvDaemonName, e.what());
        return 1;
    }

    context.run();
    log::notice("SkelvMonitoring stopped");
    return exitStatus;
}
