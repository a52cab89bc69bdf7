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
#include <sstream>
#include <string>
#include <vector>

#include "core/Value.hpp"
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
    "  --interval SECONDS  time between snapshots, also passed to the collectors (default 3)\n"
    "  --only LIST         comma-separated collectors: cpu,memory,network,computer,battery\n"
    "  --root DIR          read the kernel files under DIR instead of / (a fixture tree)\n"
    "  --pretty            indented output for people\n";

// ---- Local typed-JSON writer: stands in until the shared printer of
// `skelvctl archive` is wired in; the two must write the same format. ----

void writeString(std::string& out, std::string_view s) {
    out.push_back('"');
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

void writeReal(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "0.0";  // JSON has no NaN or infinity
        return;
    }
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    // Shortest text that reads back the same.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, d);
        if (std::strtod(buf, nullptr) == d) break;
    }
    std::string s = buf;
    // A real must not read back as an integer.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    out += s;
}

void writeBase64(std::string& out, const Data& data) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const unsigned v = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8) | data[i + 2];
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
    }
    if (i + 1 == data.size()) {
        const unsigned v = unsigned{data[i]} << 16;
        out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == data.size()) {
        const unsigned v = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8);
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
    }
}

void writeValue(std::string& out, const Value& v, bool pretty, int depth) {
    auto newline = [&](int d) {
        if (!pretty) return;
        out.push_back('\n');
        out.append(static_cast<std::size_t>(d) * 2, ' ');
    };
    switch (v.type()) {
        case Value::Type::Null:
            out += "null";
            break;
        case Value::Type::Bool:
            out += v.toBool() ? "true" : "false";
            break;
        case Value::Type::Int:
            out += std::to_string(*v.getIf<std::int64_t>());
            break;
        case Value::Type::UInt:
            out += std::to_string(*v.getIf<std::uint64_t>());
            break;
        case Value::Type::Float:
            writeReal(out, static_cast<double>(*v.getIf<float>()));
            break;
        case Value::Type::Double:
            writeReal(out, *v.getIf<double>());
            break;
        case Value::Type::String:
            writeString(out, *v.string());
            break;
        case Value::Type::DateTime:
            out += pretty ? "{\"$date\": " : "{\"$date\":";
            writeReal(out, v.getIf<Date>()->secondsSince2001);
            out += "}";
            break;
        case Value::Type::Bytes:
            out += pretty ? "{\"$data\": \"" : "{\"$data\":\"";
            writeBase64(out, *v.getIf<Data>());
            out += "\"}";
            break;
        case Value::Type::List: {
            const auto& a = *v.array();
            out.push_back('[');
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (i) out.push_back(',');
                newline(depth + 1);
                writeValue(out, a[i], pretty, depth + 1);
            }
            if (!a.empty()) newline(depth);
            out.push_back(']');
            break;
        }
        case Value::Type::Dict: {
            const auto& d = *v.dictionary();
            out.push_back('{');
            bool first = true;
            for (const auto& [key, value] : d) {
                if (!first) out.push_back(',');
                first = false;
                newline(depth + 1);
                writeString(out, key);
                out += pretty ? ": " : ":";
                writeValue(out, value, pretty, depth + 1);
            }
            if (!d.empty()) newline(depth);
            out.push_back('}');
            break;
        }
    }
}

// ---- end of the local writer ----

bool parsePositive(const char* text, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && std::isfinite(value) && value > 0;
}

int usageError(const std::string& message) {
    std::cerr << "skelvctl snapshot: " << message << "\n" << kUsage;
    return 64;
}

}  // namespace

int runSnapshotCommand(int argc, char** argv) {
    long count = 1;
    double interval = 3.0;
    bool pretty = false;
    std::string root = "/";
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--pretty") {
            pretty = true;
        } else if (arg == "--count") {
            const char* v = next();
            double n = 0;
            if (!v || !parsePositive(v, n) || n != std::floor(n) || n > 1e9)
                return usageError("--count needs a whole number of at least 1");
            count = static_cast<long>(n);
        } else if (arg == "--interval") {
            const char* v = next();
            if (!v || !parsePositive(v, interval) || interval > 86400)
                return usageError("--interval needs a number of seconds above 0");
        } else if (arg == "--root") {
            const char* v = next();
            if (!v || !*v) return usageError("--root needs a directory");
            root = v;
        } else if (arg == "--only") {
            const char* v = next();
            if (!v) return usageError("--only needs a list such as cpu,memory");
            std::stringstream list(v);
            for (std::string name; std::getline(list, name, ',');) {
                if (name != "cpu" && name != "memory" && name != "network" && name != "computer" &&
                    name != "battery")
                    return usageError("unknown collector \"" + name +
                                      "\" (cpu, memory, network, computer, battery)");
                only.push_back(name);
            }
        } else {
            return usageError("unknown argument \"" + arg + "\"");
        }
    }
    asio::io_context main;
    platform::installLinuxSystemSource(root);
    platform::LinuxCollectorOptions options;
    options.root = root;
    options.only = only;
    std::vector<std::unique_ptr<DataMonitor>> active = platform::makeLinuxCollectors(main, options).release();

    for (long n = 0; n < count; ++n) {
        if (n > 0) {
            // Serves the address test's answer while waiting, as the daemon's loop does.
            asio::steady_timer tick(main, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::duration<double>(interval)));
            bool due = false;
            tick.async_wait([&](const std::error_code&) { due = true; });
            main.restart();
            while (!due) main.run_one();
        } else {
            main.poll();
        }
        Dictionary info;
        Array alerts;
        for (const auto& m : active) {
            if (auto entry = m->getData(static_cast<float>(interval))) {
                for (auto& [key, value] : *entry) info.set(key, std::move(value));
            }
            for (const auto& alert : m->getAlerts()) alerts.emplace_back(alert.dictionaryRepresentation());
        }
        Dictionary snapshot{{"date", Value(Date::now())},
                            {"info", Value(std::move(info))},
                            {"alerts", Value(std::move(alerts))}};
        std::string line;
        writeValue(line, Value(std::move(snapshot)), pretty, 0);
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace skelv::ctl
