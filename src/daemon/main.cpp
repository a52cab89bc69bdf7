// skelvd: takes no arguments; runs until the service manager stops it.

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>

#include "core/Log.hpp"
#include "daemon/SkelvMonitor.hpp"
#include "daemon/StandInMonitor.hpp"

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

    SkelvMonitor::Dependencies deps;
    for (int i = 0; i < 8; ++i) deps.monitors.push_back(std::make_unique<StandInMonitor>());
    SkelvMonitor monitor(context, std::move(deps));

    context.run();
    log::notice("SkelvMonitoring stopped");
    return 0;
}
