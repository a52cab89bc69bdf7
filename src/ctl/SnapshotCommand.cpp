/*
 * Runs the Linux collectors in-process, as the daemon does at each tick, and prints each resulting
 * snapshot as one typed-JSON line. Arguments are parsed first. The sampling period comes from
 * --interval, or else from the daemon's configured updateInterval, falling back to 3 seconds. The
 * collectors are built on a local asio io_context. Between snapshots that context runs handlers
 * until a timer for the period fires, so the collectors' pending work keeps progressing while the
 * command waits.
 */
#include "ctl/SnapshotCommand.hpp"

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/TypedJson.hpp"
#include "core/Value.hpp"
#include "ipc/SkelvDaemonClient.hpp"
#include "ctl/CtlCommand.hpp"
#include "monitors/Snapshot.hpp"
#include "platform/linux/LinuxCollectors.hpp"

namespace skelv::ctl {
namespace {

constexpr const char* kUsage =
    "usage: skelvctl snapshot [--count N] [--interval SECONDS] [--only LIST] [--root DIR] [--pretty]\n"
    "\n"
    "Runs the collectors as the daemon does at each tick and prints every status\n"
    "snapshot {\"date\", \"info\", \"alerts\"} as one typed-JSON line.\n"
    "\n"
    "  --count N           number of snapshots (default 1); processor usage since the\n"
    "                      previous snapshot needs two (--count 2), network rates three\n"
    "  --interval SECONDS  time between snapshots, also passed to the collectors (default:\n"
    "                      the running daemon's updateInterval, else 3)\n"
    "  --only LIST         comma-separated collectors: cpu,memory,network,computer,battery\n"
    "  --root DIR          read the kernel files under DIR instead of / (a fixture tree)\n"
    "  --pretty            indented output for people\n";

// The interval the daemon is configured with, when one is on the bus.
double configuredInterval() {
    // Any exception, from a missing bus or a daemon that does not answer within two seconds, falls
    // back to 3 seconds. A non-number or non-positive updateInterval falls back to 3 as well.
    try {
        SkelvDaemonClient client;
        client.timeout = std::chrono::seconds(2);
        if (!client.daemonIsOnBus()) return 3.0;
        if (auto defaults = client.objectForKey("userDefaults"))
            if (const Value* v = defaults->find("updateInterval"); v && v->isNumber() && v->toDouble() > 0)
                return v->toDouble();
    } catch (const std::exception&) {
        // No bus or no daemon: the daemon's own default.
    }
    return 3.0;
}

bool parsePositive(const char* text, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    // The whole text must parse as a finite positive number: "2.5" is accepted, while "2s", "0" or
    // "inf" are not.
    return end != text && *end == '\0' && std::isfinite(value) && value > 0;
}

int usageError(const std::string& message) {
    std::cerr << "skelvctl snapshot: " << message << "\n" << kUsage;
    return kExitUsage;
}

}  // namespace

int runSnapshot(Args args) {
    long count = 1;
    std::optional<double> interval;
    bool pretty = false;
    std::string root = "/";
    std::vector<std::string> only;
    std::vector<std::string> owned(args.begin(), args.end());
    for (std::size_t i = 0; i < owned.size(); ++i) {
        const std::string& arg = owned[i];
        // Advances i past the option's value, or yields null when the option is the last argument.
        auto next = [&]() -> const char* { return i + 1 < owned.size() ? owned[++i].c_str() : nullptr; };
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--pretty") {
            pretty = true;
        } else if (arg == "--count") {
            const char* v = next();
            double n = 0;
            // Counts go through strtod, so "2.0" is taken as 2, while "2.5" or anything above a
            // billion is refused.
            if (!v || !parsePositive(v, n) || n != std::floor(n) || n > 1e9)
                return usageError("--count needs a whole number of at least 1");
            count = static_cast<long>(n);
        } else if (arg == "--interval") {
            const char* v = next();
            double seconds = 0;
            if (!v || !parsePositive(v, seconds) || seconds > 86400)
                return usageError("--interval needs a number of seconds above 0");
            interval = seconds;
        } else if (arg == "--root") {
            const char* v = next();
            if (!v || !*v) return usageError("--root needs a directory");
            root = v;
        } else if (arg == "--only") {
            const char* v = next();
            if (!v) return usageError("--only needs a list such as cpu,memory");
            std::stringstream list(v);
            // Each comma-separated name must be known, so an empty item as in ",cpu" is refused.
            // Repeated --only options add to the list.
            for (std::string name; std::getline(list, name, ',');) {
                if (name != "cpu" && name != "memory" && name != "network" && name != "computer" && name != "battery")
                    return usageError("unknown collector \"" + name + "\" (cpu, memory, network, computer, battery)");
                only.push_back(name);
            }
        } else {
            return usageError("unknown argument \"" + arg + "\"");
        }
    }
    const double period = interval ? *interval : configuredInterval();
    asio::io_context main;
    // Both the system source and the collectors get the same root, so a fixture tree under --root
    // stands in for the kernel files for each of them.
    platform::installLinuxSystemSource(root);
    platform::LinuxCollectorOptions options;
    options.root = root;
    options.only = only;
    std::vector<std::unique_ptr<DataMonitor>> active = platform::makeLinuxCollectors(main, options).release();

    for (long n = 0; n < count; ++n) {
        if (n > 0) {
            // Serves the address test's answer while waiting, as the daemon's loop does.
            asio::steady_timer tick(main, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::duration<double>(period)));
            bool due = false;
            tick.async_wait([&](const std::error_code&) { due = true; });
            // restart is needed because a context that ran out of work stays stopped until
            // restarted. The loop then handles one event at a time until the timer handler sets
            // due.
            main.restart();
            while (!due) main.run_one();
        } else {
            // The first snapshot only runs handlers that are already ready, without blocking.
            main.poll();
        }
        // The period is also passed to collectSnapshot, narrowed to float.
        std::string line = toTypedJson(Value(collectSnapshot(active, static_cast<float>(period))),
                                       TypedJsonOptions{pretty});
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace skelv::ctl
