// The real skelvd against the loopback monitoring server: login, snapshots,
// reconnection, refusal, the hosted account check, a handshake that never
// ends, sleep and wake, and garbage from the server.

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <regex>

#include "DaemonHarness.hpp"
#include "LoopbackServers.hpp"

using namespace skelv::testing;
using namespace std::chrono_literals;

namespace {

bool contains(const std::string& s, const std::string& f) {
    return s.find(f) != std::string::npos;
}

// Each test gets its own harness with a bus already started. server and http are optional loopback
// servers created on demand, and they write their logs into the harness directory.
class DaemonServer : public ::testing::Test {
protected:
    void SetUp() override { h.startBus(); }

    // Event log written by the test server, one JSON line per event. count() and the tests read it
    // back.
    std::filesystem::path events() const { return h.dir() / "events.jsonl"; }

    // Appends the event-log option so the server writes where count() reads. Assigning to server
    // replaces any earlier object.
    LoopbackServer& startServer(std::vector<std::string> args) {
        args.insert(args.end(), {"--events", events().string()});
        server = std::make_unique<LoopbackServer>(h.dir(), "server", "skelv_test_server.py", args);
        return *server;
    }
    // Same for the account-check server, which logs its requests to http.log. The table test calls
    // this again for each case.
    LoopbackServer& startAccountCheck(std::vector<std::string> args) {
        args.insert(args.end(), {"--log", (h.dir() / "http.log").string()});
        http = std::make_unique<LoopbackServer>(h.dir(), "http", "account_check_server.py", args);
        return *http;
    }
    std::string httpURL() const { return "http://127.0.0.1:" + std::to_string(http->port()); }

    /// Starts skelvd with the address test (and account check) on the HTTP server when there is one.
    void startDaemon(const std::string& settings, Env env = {}) {
        // Settings are written before the daemon starts. emplace keeps any key already in env, so
        // a URL passed by the caller wins over the HTTP server's.
        writeSettings(h.prefsFile(), settings);
        if (http) {
            env.emplace("SKELV_ADDRESS_TEST_URL", httpURL());
            env.emplace("SKELV_ACCOUNT_CHECK_URL", httpURL());
        }
        // An ASSERT in a void helper returns only from this helper. The failure is recorded, but
        // the test body goes on.
        ASSERT_TRUE(h.startDaemon(env)) << h.daemonLog();
    }

    // Raw gdbus text of GetAll. Tests match GVariant fragments in it.
    std::string status() { return h.statusCall("GetAll").out; }
    // True only when a single status reading holds every fragment, so fragments from different
    // moments never combine.
    bool waitForStatus(const std::vector<std::string>& fragments, std::chrono::milliseconds limit = 15s) {
        return waitUntil(
            [&] {
                const std::string s = status();
                for (const auto& f : fragments)
                    if (!contains(s, f)) return false;
                return true;
            },
            limit);
    }
    // Counts event lines that contain all the fragments, not a single fragment alone.
    std::size_t count(const std::vector<std::string>& fragments) {
        return linesWith(events(), fragments).size();
    }
    bool waitForEvents(const std::vector<std::string>& fragments, std::size_t n,
                       std::chrono::milliseconds limit = 15s) {
        return waitUntil([&] { return count(fragments) >= n; }, limit);
    }
    // Push events marked as received by the server.
    std::size_t pushes() { return count({"\"dir\": \"in\"", "\"event\": \"monitor:push\""}); }
    // Every connect or reconnect adds one open line.
    std::size_t connections() { return count({"\"type\": \"open\""}); }

    DaemonHarness h;
    std::unique_ptr<LoopbackServer> server;
    std::unique_ptr<LoopbackServer> http;
};

// The plus and at sign in the email test escaping. They must appear verbatim in the login and
// percent-encoded in the account-check URL.
const std::string kIdentity =
    "<key>email</key><string>a+b@example.com</string>\n<key>password</key><string>pw</string>\n"
    "<key>name</key><string>Lab box</string>\n";

}  // namespace

TEST_F(DaemonServer, SelfHostedLoginThenASnapshotEveryInterval) {
    startServer({});
    startDaemon(selfHosted(server->port()) + kIdentity);
    // Three pushes mean the login went through and several ticks have passed.
    ASSERT_TRUE(waitForEvents({"\"event\": \"monitor:push\""}, 3)) << h.daemonLog();

    // The first message is the login, with exactly six entries and three metadata keys.
    const auto in = linesWith(events(), {"\"dir\": \"in\""});
    ASSERT_FALSE(in.empty());
    // The pattern fixes key order and an updateInterval of 1. serial, model and routerIP may vary,
    // although serial is checked to be non-empty just below.
    const std::regex login(
        R"re("event": "login:auth", "size": \d+, "info": \{"email": "a\+b@example.com", "serial": "[^"]+", )re"
        R"re("name": "Lab box", "password": "pw", "kind": "monitor", )re"
        R"re("metadata": \{"updateInterval": 1, "model": "[^"]*", "routerIP": "[^"]*"\}\}, "time")re");
    EXPECT_TRUE(std::regex_search(in[0], login)) << in[0];
    EXPECT_FALSE(contains(in[0], "\"serial\": \"\"")) << "a computer without a readable serial still has one";

    // Each snapshot: date, the collectors' keys, and "alerts" as a list.
    double lastDate = 0;
    for (const std::string& push : linesWith(events(), {"\"event\": \"monitor:push\""})) {
        for (const char* key :
             {"kSkelvCPUInfo", "kSkelvMemoryInfo", "kSkelvNetworkInfo", "kSkelvComputerInfo"})
            EXPECT_TRUE(contains(push, std::string("\"") + key + "\": {")) << key;
        EXPECT_TRUE(contains(push, "\"alerts\": [")) << push.substr(0, 200);
        std::smatch m;
        ASSERT_TRUE(
            std::regex_search(push, m, std::regex(R"re("info": \{"date": \{"\$date": ([0-9.]+)\})re")));
        const double date = std::stod(m[1]);
        // Strictly increasing dates would fail if two pushes carried the same snapshot.
        EXPECT_GT(date, lastDate) << "one snapshot per tick, each newer";
        lastDate = date;
    }
    const std::string s = status();
    EXPECT_TRUE(contains(s, "'isRunning': <true>")) << s;
    EXPECT_TRUE(contains(s, "'serviceState': <int64 2>")) << s;
    EXPECT_TRUE(contains(s, "'error': <''>")) << s;
    // A single open means the connection lasted through every push.
    EXPECT_EQ(connections(), 1u);
    // SIGTERM during normal running must end with exit code 0.
    EXPECT_EQ(h.stopDaemon(), 0);
}

TEST_F(DaemonServer, ServerClosingAfterLoginIsReconnectedAtTheNextTick) {
    // The server closes after each login, so three opens below mean two reconnects.
    startServer({"--close-after-login"});
    // The account-check server answers with this address, which later logins must carry as
    // routerIP.
    startAccountCheck({"--address", "192.0.2.55"});
    startDaemon(selfHosted(server->port()) + kIdentity);
    // Every close is followed by a "Status Changed" read as disconnected, and the next tick reconnects.
    ChildProcess watch;
    // watch runs as its own child so its output builds up in watch.out. Its destructor stops it
    // when the test ends.
    watch.start({SKELVCTL_PATH, "watch"}, h.environment(), h.dir() / "watch.out", h.dir() / "watch.err");
    ASSERT_TRUE(waitForEvents({"\"type\": \"open\""}, 3)) << h.daemonLog();
    EXPECT_TRUE(waitUntil([&] {
        return contains(readFile(h.dir() / "watch.out"),
                        "Status Changed running=yes serviceState=disconnected");
    })) << readFile(h.dir() / "watch.out");
    EXPECT_TRUE(contains(status(), "'isRunning': <true>"));
    // Later logins carry the public address the network collector has learnt meanwhile.
    EXPECT_TRUE(waitForEvents({"\"event\": \"login:auth\"", "\"routerIP\": \"192.0.2.55\""}, 1))
        << linesWith(events(), {"login:auth"}).back();
    EXPECT_TRUE(h.daemonRunning());
}

TEST_F(DaemonServer, RefusedLoginPublishesTheServersTextAndStops) {
    struct Case {
        std::string reply;
        std::string error;
    };
    // The second reply carries no text, so the expected error is the daemon's own wording.
    for (const Case& c : {Case{"error:Account suspended", "Account suspended"},
                          Case{"error-nodesc", "The server refused the login"}}) {
        SCOPED_TRACE(c.reply);
        // Each case gets its own harness and bus, stopped when the iteration ends, so the
        // fixture's daemon plays no part.
        DaemonHarness local;
        local.startBus();
        LoopbackServer refusing(local.dir(), "server", "skelv_test_server.py", {"--reply", c.reply});
        writeSettings(local.prefsFile(), selfHosted(refusing.port()));
        ASSERT_TRUE(local.startDaemon());
        EXPECT_TRUE(waitUntil([&] {
            const std::string s = local.statusCall("GetAll").out;
            return contains(s, "'error': <'" + c.error + "'>") && contains(s, "'isRunning': <false>");
        })) << local.statusCall("GetAll").out;
        EXPECT_TRUE(local.daemonRunning()) << "a refused login never ends the process";
    }
}

TEST_F(DaemonServer, HostedModeAccountCheckTable) {
    startServer({});
    struct Case {
        std::string name;
        std::vector<std::string> httpArgs;
        std::vector<std::string> expected;
    };
    // Points the hosted mode at the loopback server through that server's port.
    const std::string relay = "127.0.0.1;" + std::to_string(server->port()) + ";4.0.0\n";
    const std::vector<Case> cases = {
        {"relay", {"--account", relay}, {"'isRunning': <true>", "'serviceState': <int64 2>"}},
        {"no account",
         {"--account", "0"},
         {"'isRunning': <false>", "'error': <'You need an Olvaro cloud account'>"}},
        {"version 4.1",
         {"--account", "127.0.0.1;1;4.1"},
         {"'isRunning': <false>", "'error': <'Version too old to use Olvaro service. Update!'>"}},
        {"fetch fails",
         {"--account-status", "500"},
         {"'isRunning': <true>", "'error': <\"Can't connect to Olvaro service\">"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases share the fixture's daemon. The previous one is stopped and the request log
        // cleared before the new account-check server starts.
        if (h.daemonRunning()) h.stopDaemon();
        std::filesystem::remove(h.dir() / "http.log");
        startAccountCheck(c.httpArgs);
        startDaemon("<key>useCloudService</key><integer>1</integer>\n" + kIdentity);
        EXPECT_TRUE(waitForStatus(c.expected)) << status() << h.daemonLog();
        const auto checks =
            linesWith(h.dir() / "http.log", {"/dazizudadiz/checkIP.php?Account=a%2Bb%40example.com"});
        EXPECT_FALSE(checks.empty()) << readFile(h.dir() / "http.log");
        // A failed fetch keeps the service running, so a second request must come on a later tick.
        if (c.name == "fetch fails") {
            EXPECT_TRUE(waitUntil([&] {
                return linesWith(h.dir() / "http.log", {"checkIP.php"}).size() >= 2;
            })) << "the next tick checks again";
        }
    }
}

// The server never completes the opening handshake. The shortened time-out lets the connecting
// state, the error and a second open all appear within the test limits.
TEST_F(DaemonServer, HandshakeThatNeverEndsTimesOutThenRetries) {
    startServer({"--no-handshake"});
    // The opening handshake's time-out, 60 s in service, shortened for this test.
    startDaemon(selfHosted(server->port()), {{"SKELV_TEST_HANDSHAKE_TIMEOUT", "3"}});
    EXPECT_TRUE(waitForStatus({"'serviceState': <int64 1>"}, 5s)) << status();
    EXPECT_TRUE(waitForStatus({"'error': <'Fail to open connection with SkelvServer'>"}, 15s))
        << h.daemonLog();
    EXPECT_TRUE(waitForEvents({"\"type\": \"open\""}, 2)) << "a new attempt follows the time-out";
    EXPECT_TRUE(contains(status(), "'isRunning': <true>"));
}

TEST_F(DaemonServer, SleepWhileConnectedStopsAndWakeReconnects) {
    startServer({});
    startDaemon(selfHosted(server->port()));
    ASSERT_TRUE(waitForEvents({"\"event\": \"monitor:push\""}, 1)) << h.daemonLog();

    // Connected to the private bus by address, so only this test's daemon sees the fake login
    // manager and its signal.
    auto logind = sdbus::createSessionBusConnectionWithAddress(h.busAddress());
    logind->requestName("org.freedesktop.login1");
    auto manager = sdbus::createObject(*logind, "/org/freedesktop/login1");
    // true announces the sleep. The daemon must stop and close its socket, and the false signal
    // below must bring back a connection.
    manager->emitSignal("PrepareForSleep").onInterface("org.freedesktop.login1.Manager").withArguments(true);
    EXPECT_TRUE(waitForStatus({"'isRunning': <false>"})) << status();
    EXPECT_TRUE(waitForEvents({"\"type\": \"close\""}, 1)) << "the connection is closed for the sleep";

    manager->emitSignal("PrepareForSleep").onInterface("org.freedesktop.login1.Manager").withArguments(false);
    EXPECT_TRUE(waitForStatus({"'isRunning': <true>", "'serviceState': <int64 2>"})) << status();
    EXPECT_TRUE(waitForEvents({"\"type\": \"open\""}, 2));
}

TEST_F(DaemonServer, GarbageFromTheServerIsDroppedAndPushesGoOn) {
    // Not an archive, a text message, an archive of a list, an unknown event:
    // each is dropped with a log line and the connection stays.
    startServer({"--garbage", "--huge-bytes", "0"});
    startDaemon(selfHosted(server->port()));
    // Waits until the server has sent its garbage. Two more pushes after that show the daemon
    // still reads and sends.
    ASSERT_TRUE(waitForEvents({"\"event\": \"$garbage\""}, 1)) << h.daemonLog();
    const std::size_t before = pushes();
    EXPECT_TRUE(waitUntil([&] { return pushes() >= before + 2; })) << h.daemonLog();
    // Still a single open, so no garbage message caused a reconnect.
    EXPECT_EQ(connections(), 1u) << "garbage does not cost the connection";
    const std::string s = status();
    EXPECT_TRUE(contains(s, "'serviceState': <int64 2>")) << s;
    EXPECT_TRUE(contains(s, "'isRunning': <true>")) << s;
    EXPECT_TRUE(contains(h.daemonLog(), "Dropped a message from the server")) << h.daemonLog();
}

TEST_F(DaemonServer, MessageOverTheSizeLimitClosesTheConnectionAndTheNextTickReconnects) {
    // 17 MB, past the 16 MiB limit: the socket refuses it (close 1009) before it is read whole.
    startServer({"--garbage", "--huge-bytes", "17000000"});
    startDaemon(selfHosted(server->port()));
    // A second open is the reconnect at the next tick after the oversized message. The daemon log
    // must record the close code.
    ASSERT_TRUE(waitForEvents({"\"type\": \"open\""}, 2)) << h.daemonLog();
    EXPECT_TRUE(contains(h.daemonLog(), "code: 1009")) << h.daemonLog();
    EXPECT_TRUE(h.daemonRunning());
    EXPECT_TRUE(contains(status(), "'isRunning': <true>"));
}
