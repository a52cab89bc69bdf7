/*
 * Implements the status, start, stop, set and watch subcommands, which talk to the daemon over the
 * system bus. Each command first connects and confirms the daemon is on the bus, then reads its
 * whole status dictionary. Start, stop and set then post a notification and poll that status until
 * it shows the requested change or five seconds pass. Every failure prints one "skelvctl:" line
 * through the local fail helper before the command returns its exit status. Output is a readable
 * summary or typed JSON, with the password masked everywhere except in status --json.
 */
#include "ctl/ControlCommands.hpp"

#include <sdbus-c++/Error.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/TypedJson.hpp"
#include "core/Value.hpp"
#include "ipc/SkelvDaemonClient.hpp"

namespace skelv::ctl {

namespace {

using namespace std::chrono_literals;

// Bounds how long start, stop and set wait for confirmation; at the 50 ms poll step that is about
// a hundred status reads.
constexpr auto kConfirmTimeout = 5s;

// Eight settings the daemon publishes and the set message carries; together with the five enable
// keys they make the thirteen keys of an "Update Settings" message.
const char* const kSettingKeys[] = {"useCloudService", "serverAddress", "serverPort", "email",
                                    "password",        "name",          "startAtLaunch", "updateInterval"};
const char* const kEnableKeys[] = {"enableCPUMonitor", "enableMemoryMonitor", "enableProcessMonitor",
                                   "enableDiskMonitor", "enableNetworkMonitor"};

// This local overload only prints; callers choose the exit status themselves.
void fail(const std::string& reason) { std::fprintf(stderr, "skelvctl: %s\n", reason.c_str()); }

// --- JSON ---------------------------------------------------------------------------------------

// The password, wherever a dictionary carries it, replaced for display.
Value masked(Value v) {
    // Recurses through nested dictionaries and arrays; an empty password stays empty, so the
    // display still shows that none is set.
    if (auto* d = v.dictionary()) {
        for (auto& [key, item] : *d) {
            if (key == "password" && item.isString()) item = item.string()->empty() ? "" : "********";
            else item = masked(std::move(item));
        }
    } else if (auto* a = v.array()) {
        for (auto& item : *a) item = masked(std::move(item));
    }
    return v;
}

std::string toJson(const Value& v, bool maskPassword) {
    return toTypedJson(maskPassword ? masked(v) : v);
}

// --- Readable status ----------------------------------------------------------------------------

const char* serviceStateName(std::int64_t state) {
    switch (state) {
    case 0: return "disconnected";
    case 1: return "connecting";
    case 2: return "connected";
    case 3: return "disconnecting";
    default: return "unknown";
    }
}

// Returns a setting as display text: strings bare, booleans as yes or no, anything else as masked
// typed JSON.
std::string plain(const Value& v, std::string_view key) {
    if (key == "password") return v.toStringView().empty() ? "(empty)" : "********";
    if (v.isString()) return std::string(*v.string());
    if (v.isBool()) return v.toBool() ? "yes" : "no";
    // useCloudService travels as the integer 0 or 1, so it is shown as yes or no like a boolean.
    if (key == "useCloudService" && v.isNumber()) return v.toBool() ? "yes" : "no";
    return toJson(v, true);
}

void printSummary(const Dictionary& status) {
    const Value* running = status.find("isRunning");
    const Value* state = status.find("serviceState");
    const Value* version = status.find("version");
    const Value* error = status.find("error");
    std::printf("running:        %s\n", running && running->toBool() ? "yes" : "no");
    if (state)
        std::printf("service state:  %s (%" PRId64 ")\n", serviceStateName(state->toInt64()), state->toInt64());
    std::printf("version:        %s\n", version ? std::string(version->toStringView()).c_str() : "?");
    // A missing error key means no connection has been tried yet; an empty string means the last
    // attempt had no error.
    if (!error) std::printf("last error:     (no connection attempt yet)\n");
    else if (error->toStringView().empty()) std::printf("last error:     none\n");
    else std::printf("last error:     %s\n", std::string(error->toStringView()).c_str());
    if (const Value* defaults = status.find("userDefaults"); defaults && defaults->dictionary()) {
        std::printf("settings:\n");
        for (const auto& [key, value] : *defaults->dictionary())
            std::printf("  %-16s %s\n", key.c_str(), plain(value, key).c_str());
    }
}

std::string watchLine(const Dictionary& status) {
    const Value* running = status.find("isRunning");
    const Value* state = status.find("serviceState");
    const Value* error = status.find("error");
    std::string line = "running=";
    line += running && running->toBool() ? "yes" : "no";
    line += " serviceState=";
    line += state ? serviceStateName(state->toInt64()) : "unknown";
    if (error) {
        line += " error=";
        // The error is written as a typed-JSON string, so spaces or quotes in it cannot be
        // mistaken for further fields.
        line += toTypedJson(Value(error->toStringView()));
    }
    return line;
}

std::string timestamp() {
    const std::time_t now = std::time(nullptr);
    // gmtime_r fills this local struct rather than a shared static one.
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// --- Connection ---------------------------------------------------------------------------------

/// The client, or none after printing the one-line reason.
std::unique_ptr<SkelvDaemonClient> connectToDaemon() {
    // The bus connection and the presence check are caught separately, so the message says which
    // step failed.
    std::unique_ptr<SkelvDaemonClient> client;
    try {
        client = std::make_unique<SkelvDaemonClient>();
    } catch (const sdbus::Error& e) {
        fail("cannot connect to the system bus: " + e.getMessage());
        return nullptr;
    }
    try {
        if (!client->daemonIsOnBus()) {
            fail("skelvd is not running (com.brevik.SkelvDaemon is not on the system bus)");
            return nullptr;
        }
    } catch (const sdbus::Error& e) {
        fail("cannot ask the system bus: " + e.getMessage());
        return nullptr;
    }
    return client;
}

std::optional<Dictionary> readStatus(SkelvDaemonClient& client) {
    try {
        return client.getAll();
    } catch (const sdbus::Error& e) {
        // Access denial gets its own hint about who may read the status; other bus errors print
        // the bus message.
        if (e.getName() == "org.freedesktop.DBus.Error.AccessDenied")
            fail("not allowed to read skelvd's status (root or the group skelv is needed)");
        else
            fail("cannot read skelvd's status: " + e.getMessage());
        return std::nullopt;
    }
}

/// Polls the status until done() holds; false when it did not within the timeout.
bool waitFor(SkelvDaemonClient& client, const std::function<bool(const Dictionary&)>& done) {
    // Uses the monotonic clock, so a wall-clock change cannot shorten or stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + kConfirmTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto status = readStatus(client);
        // A failed read has already printed its reason, so polling ends at once instead of
        // retrying.
        if (!status) return false;
        if (done(*status)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

bool isRunning(const Dictionary& status) {
    const Value* v = status.find("isRunning");
    return v && v->toBool();
}

// Accepts only --json, repeated or not; the first other argument prints the usage line and makes
// the caller exit with 2.
bool wantsJson(int argc, char** argv, const char* command, bool& json) {
    json = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
        } else {
            std::fprintf(stderr, "usage: skelvctl %s [--json]\n", command);
            return false;
        }
    }
    return true;
}

int startOrStop(int argc, char** argv, bool start) {
    const char* command = start ? "start" : "stop";
    // argc counts the subcommand name, so any argument at all is refused here.
    if (argc > 1) {
        std::fprintf(stderr, "usage: skelvctl %s (no arguments, got \"%s\")\n", command, argv[1]);
        return 2;
    }
    auto client = connectToDaemon();
    if (!client) return 1;
    auto status = readStatus(*client);
    if (!status) return 1;
    // Nothing is posted when the daemon is already in the wanted state, and that counts as
    // success.
    if (isRunning(*status) == start) {
        std::printf("skelvd is already %s\n", start ? "running" : "stopped");
        return 0;
    }
    try {
        client->postNotification(start ? "Start" : "Stop");
    } catch (const sdbus::Error& e) {
        fail(std::string("cannot send \"") + (start ? "Start" : "Stop") + "\": " + e.getMessage());
        return 1;
    }
    // Success is judged only by the status flipping within the timeout, since posting the
    // notification does not report whether the daemon acted on it.
    if (!waitFor(*client, [start](const Dictionary& s) { return isRunning(s) == start; })) {
        fail(std::string("skelvd did not ") + command + " (is this user allowed to control it?)");
        return 1;
    }
    std::printf("skelvd %s\n", start ? "started" : "stopped");
    return 0;
}

// --- set ----------------------------------------------------------------------------------------

std::optional<bool> parseBool(std::string_view s) {
    if (s == "true" || s == "yes" || s == "on" || s == "1") return true;
    if (s == "false" || s == "no" || s == "off" || s == "0") return false;
    return std::nullopt;
}

std::optional<std::int64_t> parseInteger(std::string_view s, std::int64_t low, std::int64_t high) {
    // At most eighteen digits keep n below 10^18, so the loop cannot overflow int64. Signs and
    // spaces are refused, so "8080" gives 8080 and "+80" gives nothing.
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::int64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n < low || n > high) return std::nullopt;
    return n;
}

/// The message value for key from the text, or none after printing why not.
std::optional<Value> parseSetting(const std::string& key, const std::string& text) {
    // Prints the expected form and yields an empty result; every branch below returns through it
    // on bad input.
    auto bad = [&](const char* expected) {
        fail("bad value for " + key + ": \"" + text + "\" (expected " + expected + ")");
        return std::nullopt;
    };
    if (key == "useCloudService") {
        // useCloudService goes out as the integer 1 or 0, while startAtLaunch and the enable keys
        // go out as booleans. So "on" becomes 1 for the first and true for the others.
        if (auto b = parseBool(text)) return Value(*b ? 1 : 0);
        return bad("true or false");
    }
    if (key == "startAtLaunch") {
        if (auto b = parseBool(text)) return Value(*b);
        return bad("true or false");
    }
    if (key == "serverPort") {
        if (auto n = parseInteger(text, 1, 65535)) return Value(*n);
        return bad("a port number from 1 to 65535");
    }
    if (key == "updateInterval") {
        if (auto n = parseInteger(text, 1, 86400)) return Value(*n);
        return bad("a whole number of seconds from 1 to 86400");
    }
    if (key == "serverAddress" || key == "name") {
        if (text.empty()) return bad("a non-empty text");
        return Value(text);
    }
    if (key == "email" || key == "password") return Value(text);
    for (const char* enable : kEnableKeys) {
        if (key == enable) {
            if (auto b = parseBool(text)) return Value(*b);
            return bad("true or false");
        }
    }
    // alreadyLaunch is named only to give a clearer refusal than the unknown-setting message.
    if (key == "alreadyLaunch") {
        fail("alreadyLaunch is kept by skelvd itself and cannot be set");
        return std::nullopt;
    }
    std::string known;
    // The list of known keys names only the eight settings, not the enable keys, which are
    // accepted too.
    for (const char* k : kSettingKeys) known += std::string(known.empty() ? "" : ", ") + k;
    fail("unknown setting \"" + key + "\" (known: " + known + ")");
    return std::nullopt;
}

/// The current published setting in the type the control message carries.
Value messageValue(const Dictionary& published, const char* key) {
    const Value* v = published.find(key);
    const std::string_view k = key;
    if (k == "useCloudService") return Value(v && v->toBool() ? 1 : 0);
    if (k == "serverPort" || k == "updateInterval") return Value(v ? v->toInt64() : 0);
    if (k == "startAtLaunch") return Value(v && v->toBool());
    return v ? *v : Value("");
}

}  // namespace

int runStatusCommand(int argc, char** argv) {
    bool json = false;
    if (!wantsJson(argc, argv, "status", json)) return 2;
    auto client = connectToDaemon();
    if (!client) return 1;
    auto status = readStatus(*client);
    if (!status) return 1;
    if (json) std::printf("%s\n", toJson(Value(*status), false).c_str());
    else printSummary(*status);
    return 0;
}

int runStartCommand(int argc, char** argv) { return startOrStop(argc, argv, true); }

int runStopCommand(int argc, char** argv) { return startOrStop(argc, argv, false); }

// Every argument is parsed before the bus is touched, so one bad KEY=VALUE means nothing is sent.
// A key given twice keeps its last value.
int runSetCommand(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: skelvctl set KEY=VALUE...\n");
        return 2;
    }
    Dictionary changes;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto eq = arg.find('=');
        // A leading "=" would give an empty key. "name=" gets through here and is refused by
        // parseSetting, while "email=" sends an empty email.
        if (eq == std::string::npos || eq == 0) {
            fail("expected KEY=VALUE, got \"" + arg + "\"");
            return 2;
        }
        auto value = parseSetting(arg.substr(0, eq), arg.substr(eq + 1));
        if (!value) return 2;
        changes.set(arg.substr(0, eq), std::move(*value));
    }

    auto client = connectToDaemon();
    if (!client) return 1;
    auto status = readStatus(*client);
    if (!status) return 1;
    const Value* defaults = status->find("userDefaults");
    if (!defaults || !defaults->dictionary()) {
        fail("skelvd publishes no settings");
        return 1;
    }
    Dictionary message;
    // The message starts from the published settings, so keys that are not being changed are sent
    // back as they are.
    for (const char* key : kSettingKeys) message.appendUnique(key, messageValue(*defaults->dictionary(), key));
    // Every collector always runs; the daemon ignores these.
    for (const char* key : kEnableKeys) message.appendUnique(key, true);
    // Changes are applied last, so they override the published values filled in above.
    for (const auto& [key, value] : changes) message.set(key, value);

    try {
        client->postNotification("Update Settings", message);
    } catch (const sdbus::Error& e) {
        fail("cannot send \"Update Settings\": " + e.getMessage());
        return 1;
    }
    const bool applied = waitFor(*client, [&](const Dictionary& s) {
        const Value* d = s.find("userDefaults");
        if (!d || !d->dictionary()) return false;
        for (const auto& [key, value] : changes) {
            const Value* now = d->dictionary()->find(key);
            // A changed key counts as applied when the values are equal, or when both are numbers
            // with the same integer value, such as 8080 sent and 8080.0 published. A key the
            // daemon does not publish is not checked.
            if (now && !(*now == value) && !(now->isNumber() && value.isNumber() && now->toInt64() == value.toInt64()))
                return false;
        }
        return true;
    });
    if (!applied) {
        fail("skelvd did not apply the settings (is this user allowed to control it?)");
        return 1;
    }
    std::printf("settings updated\n");
    return 0;
}

int runWatchCommand(int argc, char** argv) {
    bool json = false;
    if (!wantsJson(argc, argv, "watch", json)) return 2;
    auto client = connectToDaemon();
    if (!client) return 1;
    int result = 0;
    try {
        // On a failed status read this callback sets result to 1 for the exit status and returns
        // false.
        client->watch([&] {
            auto status = readStatus(*client);
            if (!status) {
                result = 1;
                return false;
            }
            // JSON output masks the password here, unlike status --json, which prints the status
            // as read.
            const std::string body = json ? toJson(Value(*status), true) : watchLine(*status);
            std::printf("%s Status Changed %s\n", timestamp().c_str(), body.c_str());
            // Flushing after each line lets a pipe see events as they happen rather than when the
            // buffer fills.
            std::fflush(stdout);
            return true;
        },
        [&](bool present) {
            // A restarted daemon (systemd restarts it on failure) is watched on.
            std::printf("%s skelvd %s the bus\n", timestamp().c_str(), present ? "is back on" : "left");
            std::fflush(stdout);
        });
    } catch (const sdbus::Error& e) {
        fail("lost the system bus: " + e.getMessage());
        return 1;
    }
    return result;
}

}  // namespace skelv::ctl
