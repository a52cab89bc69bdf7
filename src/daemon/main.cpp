// skelvd: takes no arguments; runs until the service manager stops it.
//
// Installation settings come from the environment (the systemd unit sets them):
//   SKELV_ACCOUNT_CHECK_URL  base URL of the hosted service's account check
//                            (default https://olvaro.invalid, which never resolves)
//   SKELV_ADDRESS_TEST_URL   base URL of the public-address test
//                            (default https://skelv-address-test.invalid, never resolves)
//   SKELV_PREFS_DIR          directory of the settings file

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sdbus-c++/sdbus-c++.h>

#include "core/Log.hpp"
#include "daemon/PlistPreferencesStore.hpp"
#include "daemon/SkelvMonitor.hpp"
#include "daemon/StandInMonitor.hpp"
#include "daemon/SubstituteSerialNumber.hpp"
#include "ipc/DbusControlChannel.hpp"
#include "monitors/MachineIdentity.hpp"
#include "platform/linux/LinuxCollectors.hpp"
#include "service/WebSocketServiceSocket.hpp"

namespace {

// Tests shorten the opening handshake's time-out (60 s) so that a server that
// never answers is seen to fail within a short test.
double handshakeTimeoutSeconds() {
    const char* text = std::getenv("SKELV_TEST_HANDSHAKE_TIMEOUT");
    if (!text || !*text) return 60.0;
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(seconds > 0) || seconds > 600) return 60.0;
    skelv::log::printf(skelv::log::Level::Warning, "opening handshake time-out set to %g s for a test", seconds);
    return seconds;
}

}  // namespace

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

    SkelvWebSocket::setMainContext(context);
    platform::installLinuxSystemSource("/");
    auto collectors = platform::makeLinuxCollectors(context);
    const NetworkMonitor* network = collectors.network.get();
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
    deps.serialNumber = [] { return serialNumberOrSubstitute(SystemSerialNumber().value_or("")); };
    deps.routerIP = [network] { return network ? network->routerIP() : std::string(); };
    // Socket callbacks are posted to this io_context, the daemon's one main thread.
    deps.socketFactory = WebSocketServiceSocket::factory();
    deps.handshakeTimeout = handshakeTimeoutSeconds();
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
    log::printf(log::Level::Notice, "SkelvMonitoring stopped after pushing %llu snapshots",
                static_cast<unsigned long long>(monitor->pushCount()));
    return exitStatus;
}
