// The controller's connection: what a tick does in each service state, the
// hosted account check, the service's reports, and sleep and wake.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ScriptedServiceSocket.hpp"
#include "daemon/SkelvMonitor.hpp"
#include "daemon/SubstituteSerialNumber.hpp"

using namespace skelv;
using namespace std::chrono_literals;
using test::SocketScript;

namespace {

// Counts getData calls through a test-owned int and returns one empty CPU section with no alerts,
// so a test can tell whether a tick collected.
class CountingCollector final : public DataMonitor {
public:
    explicit CountingCollector(int& calls) : calls_(calls) {}
    std::optional<Dictionary> getData(float) override {
        ++calls_;
        return Dictionary{{"kSkelvCPUInfo", Dictionary{}}};
    }
    std::vector<Alert> getAlerts() override { return {}; }

private:
    int& calls_;
};

// Wires a monitor to scripted sockets, a local control channel, fixed identity values and a fetch
// stub that records each URL and returns fetchResult. The channel pointer stays valid for as long
// as monitor owns the channel.
struct Fixture {
    asio::io_context context;
    test::ScriptedSocketFactory sockets{context};
    LocalControlChannel* channel = nullptr;
    int collected = 0;
    std::vector<std::string> fetched;
    // What the fetch stub returns; tests set it before start.
    HTTPFetchResult fetchResult;
    std::unique_ptr<SkelvMonitor> monitor;

    explicit Fixture(SocketScript script = {}) {
        sockets.script = script;
        SkelvMonitor::Dependencies deps;
        deps.monitors.push_back(std::make_unique<CountingCollector>(collected));
        // Long ticks: the tests call updateInfo themselves.
        deps.intervalUnit = 1h;
        deps.socketFactory = sockets.factory();
        auto control = std::make_unique<LocalControlChannel>();
        channel = control.get();
        deps.controlChannel = std::move(control);
        deps.modelIdentifier = [] { return std::string("TestPC1,1"); };
        deps.serialNumber = [] { return std::string("C02TEST"); };
        deps.routerIP = [] { return std::string("198.51.100.7"); };
        // Appears only as the prefix of recorded fetch URLs, since the stub never contacts it.
        deps.accountCheckBaseURL = "http://127.0.0.1:1";
        deps.fetch = [this](const std::string& url) {
            fetched.push_back(url);
            return fetchResult;
        };
        monitor = std::make_unique<SkelvMonitor>(context, std::move(deps));
        // Connection settings are public fields set after construction; start reads them.
        monitor->serverAddress = "192.168.1.10";
        monitor->serverPort = 9001;
        monitor->email = "a+b@example.com";
        monitor->password = "secret";
    }

    // Runs ready handlers until a poll runs none or 100 rounds pass, so reports triggered by other
    // reports are delivered too. It then restarts the context, which poll leaves stopped once it
    // runs out of work.
    void settle() {
        for (int i = 0; i < 100 && context.poll() > 0; ++i) {
        }
        context.restart();
    }
    std::int64_t state() { return monitor->service().state(); }
    // The string (none) keeps a missing error key apart from an empty error string, which tests
    // check separately.
    std::string error() {
        const Value* e = monitor->statusDictionnary().find("error");
        return e ? std::string(e->toStringView()) : "(none)";
    }
    // Assumes serviceState is published, as it is once the monitor has started.
    std::int64_t publishedState() { return monitor->statusDictionnary().find("serviceState")->toInt64(); }
};

}  // namespace

// Start makes the first socket at once, without a tick. After settling, the first message must be
// login:auth whose info keys come in this order, not alphabetical, with exactly three metadata
// entries.
TEST(SkelvMonitorConnection, SelfHostedLoginCarriesIdentityAndMetadata) {
    Fixture f;
    f.monitor->start();
    ASSERT_EQ(f.sockets.made.size(), 1u) << "the first attempt is made at start";
    EXPECT_EQ(f.sockets.last().request.url, "ws://192.168.1.10:9001");
    EXPECT_EQ(f.sockets.last().request.timeoutInterval, 60.0);
    EXPECT_EQ(f.state(), SkelvServiceStateConnecting);
    f.settle();
    EXPECT_EQ(f.state(), SkelvServiceStateConnected);
    // The published number for the connected state is 2; for disconnected it is 0, as checked
    // further down.
    EXPECT_EQ(f.publishedState(), 2);
    ASSERT_FALSE(f.sockets.last().sent.empty());
    const Dictionary& auth = f.sockets.last().sent[0];
    EXPECT_EQ(auth.find("event")->toStringView(), "login:auth");
    const Dictionary& info = *auth.find("info")->dictionary();
    std::vector<std::string> keys;
    for (const auto& [k, v] : info) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"email", "serial", "name", "password", "kind", "metadata"}));
    EXPECT_EQ(info.find("serial")->toStringView(), "C02TEST");
    EXPECT_EQ(info.find("kind")->toStringView(), "monitor");
    const Dictionary& metadata = *info.find("metadata")->dictionary();
    EXPECT_EQ(metadata.size(), 3u);
    EXPECT_EQ(metadata.find("updateInterval")->toInt64(), 3);
    EXPECT_EQ(metadata.find("model")->toStringView(), "TestPC1,1");
    EXPECT_EQ(metadata.find("routerIP")->toStringView(), "198.51.100.7");
}

// One fixture per state: a tick retries only when disconnected, does nothing while connecting or
// disconnecting, and collects and pushes only after login.
TEST(SkelvMonitorConnection, TickActsByServiceState) {
    // Disconnected: one attempt, nothing collected.
    {
        Fixture f(SocketScript{SocketScript::Open::Fail});
        f.monitor->start();
        f.settle();
        ASSERT_EQ(f.state(), SkelvServiceStateDisconnected);
        EXPECT_EQ(f.error(), "Fail to open connection with SkelvServer");
        EXPECT_TRUE(f.monitor->isRunning()) << "a failed socket does not stop the retrying";
        f.monitor->updateInfo();
        EXPECT_EQ(f.sockets.made.size(), 2u);
        // After a retry the error is the empty string, not absent.
        EXPECT_EQ(f.error(), "") << "each attempt clears the last error";
        EXPECT_EQ(f.collected, 0);
    }
    // Connecting (a handshake that never ends): ticks do nothing.
    {
        Fixture f(SocketScript{SocketScript::Open::Never});
        f.monitor->start();
        for (int i = 0; i < 3; ++i) f.monitor->updateInfo();
        EXPECT_EQ(f.state(), SkelvServiceStateConnecting);
        EXPECT_EQ(f.sockets.made.size(), 1u);
        EXPECT_EQ(f.collected, 0);
    }
    // Disconnecting (a close that never completes): ticks do nothing.
    {
        SocketScript script;
        script.reportsClose = false;
        Fixture f(script);
        f.monitor->start();
        f.settle();
        // With reportsClose off the close never completes, so the service stays in Disconnecting.
        f.monitor->service().disconnect();
        ASSERT_EQ(f.state(), SkelvServiceStateDisconnecting);
        f.monitor->updateInfo();
        EXPECT_EQ(f.sockets.made.size(), 1u);
        EXPECT_EQ(f.collected, 0);
    }
    // Logged in: collect and push.
    {
        Fixture f;
        f.monitor->start();
        f.settle();
        f.monitor->updateInfo();
        f.monitor->updateInfo();
        EXPECT_EQ(f.collected, 2);
        EXPECT_EQ(f.sockets.made.size(), 1u);
        const auto& sent = f.sockets.last().sent;
        // sent holds login:auth, then one monitor:push per tick: 1 + 2 = 3.
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent[1].find("event")->toStringView(), "monitor:push");
        const Dictionary& snapshot = *sent[1].find("info")->dictionary();
        EXPECT_TRUE(snapshot.find("date")->isDate());
        EXPECT_TRUE(snapshot.find("info")->dictionary()->contains("kSkelvCPUInfo"));
        EXPECT_TRUE(snapshot.find("alerts")->isArray()) << "no alerts is an empty list, not absent";
    }
}

TEST(SkelvMonitorConnection, ServerClosingAfterLoginIsRetriedAtTheNextTick) {
    Fixture f;
    f.monitor->start();
    f.settle();
    // A server close after login must publish exactly one status update with state 0 and keep the
    // controller running. No new socket appears until the next tick.
    const std::size_t posts = f.channel->posted.size();
    f.sockets.last().serverCloses();
    f.settle();
    EXPECT_EQ(f.publishedState(), 0);
    EXPECT_EQ(f.channel->posted.size(), posts + 1);
    EXPECT_TRUE(f.monitor->isRunning());
    f.monitor->updateInfo();
    EXPECT_EQ(f.sockets.made.size(), 2u);
}

// Both refusal shapes stop the controller, with no live timer and isRunning published as false. A
// refusal without a description falls back to the service's generic text.
TEST(SkelvMonitorConnection, RefusedLoginPublishesTheReasonAndStops) {
    struct Case {
        SocketScript::Login login;
        std::string expected;
    };
    for (const Case& c :
         {Case{SocketScript::Login::Error, "Wrong password"},
          Case{SocketScript::Login::ErrorWithoutDescription, SkelvService::kGenericLoginErrorText}}) {
        SocketScript script;
        script.login = c.login;
        Fixture f(script);
        f.monitor->start();
        f.settle();
        EXPECT_EQ(f.error(), c.expected);
        EXPECT_FALSE(f.monitor->isRunning());
        EXPECT_FALSE(f.monitor->hasLiveTimer());
        EXPECT_EQ(*f.monitor->statusDictionnary().find("isRunning"), Value(false));
    }
}

// The fetched body has the form host;port;version, and an accepted version opens a socket to that
// host and port; 4.0.0 and 4 are accepted, while 4.1 and 3.9 are refused. A body of 0 or a refused
// version stops the controller. A failed fetch, an unparsable body or a non-numeric port leave it
// running with an error and no socket, and it fetches again at the next tick.
TEST(SkelvMonitorConnection, HostedAccountCheckTable) {
    struct Case {
        const char* name;
        bool fetchOK;
        const char* body;
        const char* error;
        bool running;
        const char* url;  // the WebSocket opened, or null for none
    };
    const Case cases[] = {
        {"server", true, "203.0.113.5;443;4.0.0\n", "", true, "ws://203.0.113.5:443"},
        {"accepted 4", true, "relay.example.net;9002;4", "", true, "ws://relay.example.net:9002"},
        {"no account", true, "0\n", "You need an Olvaro cloud account", false, nullptr},
        {"version 4.1", true, "203.0.113.5;443;4.1", "Version too old to use Olvaro service. Update!", false,
         nullptr},
        {"version 3.9", true, "203.0.113.5;443;3.9", "Version too old to use Olvaro service. Update!", false,
         nullptr},
        {"fetch failed", false, "", "Can't connect to Olvaro service", true, nullptr},
        {"malformed", true, "<html>busy</html>", "Can't connect to Olvaro service", true, nullptr},
        {"bad port", true, "203.0.113.5;http;4.0", "Can't connect to Olvaro service", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.monitor->useCloudService = true;
        f.fetchResult.ok = c.fetchOK;
        f.fetchResult.body = c.body;
        f.monitor->start();
        // The check runs synchronously inside start, before any settle.
        ASSERT_EQ(f.fetched.size(), 1u);
        // The email is percent-encoded in the query: + becomes %2B and @ becomes %40.
        EXPECT_EQ(f.fetched[0], "http://127.0.0.1:1/dazizudadiz/checkIP.php?Account=a%2Bb%40example.com");
        EXPECT_EQ(f.error(), c.error);
        EXPECT_EQ(f.monitor->isRunning(), c.running);
        if (c.url) {
            ASSERT_EQ(f.sockets.made.size(), 1u);
            EXPECT_EQ(f.sockets.last().request.url, c.url);
        } else {
            EXPECT_TRUE(f.sockets.made.empty());
        }
        // Only rows that keep running without a socket get a second tick.
        if (c.running && !c.url) {
            f.monitor->updateInfo();
            EXPECT_EQ(f.fetched.size(), 2u) << "the next tick checks again";
        }
    }
}

// The default placeholder and addresses with a path, user info or a control character cannot form
// a URL. They make no socket and report the open-failure error, yet the controller keeps running
// so later ticks retry.
TEST(SkelvMonitorConnection, UnusableAddressIsAFailedConnectionNotAStop) {
    for (const char* address : {"", "Server IP address", "host/path", "user@host", "bad\nhost"}) {
        SCOPED_TRACE(address);
        Fixture f;
        f.monitor->serverAddress = address;
        f.monitor->start();
        EXPECT_TRUE(f.sockets.made.empty());
        EXPECT_EQ(f.error(), "Fail to open connection with SkelvServer");
        EXPECT_TRUE(f.monitor->isRunning());
        EXPECT_EQ(f.state(), SkelvServiceStateDisconnected);
    }
}

// serverURL brackets bare IPv6 literals, keeps already bracketed ones, and returns nullopt for
// ports outside 1 to 65535, spaces, fragments and an unclosed bracket.
TEST(SkelvMonitorConnection, ServerURLTable) {
    EXPECT_EQ(serverURL("192.168.1.10", 9001), "ws://192.168.1.10:9001");
    EXPECT_EQ(serverURL("monitor.example.org", 80), "ws://monitor.example.org:80");
    EXPECT_EQ(serverURL("::1", 9001), "ws://[::1]:9001");
    EXPECT_EQ(serverURL("[fe80::1]", 9001), "ws://[fe80::1]:9001");
    EXPECT_EQ(serverURL("127.0.0.1", 0), std::nullopt);
    EXPECT_EQ(serverURL("127.0.0.1", 65536), std::nullopt);
    EXPECT_EQ(serverURL("a b", 1), std::nullopt);
    EXPECT_EQ(serverURL("host#frag", 1), std::nullopt);
    EXPECT_EQ(serverURL("[::1", 1), std::nullopt);
}

// Sleep stops a connected controller, and wake starts it again with a new socket at once. A
// running but disconnected one keeps its timer through sleep, and its wake leaves the retry to the
// next tick. A stopped one whose service is still closing is started by the wake, and a stopped,
// disconnected one ignores both.
TEST(SkelvMonitorConnection, SleepAndWakeTable) {
    // Connected: sleep stops, wake starts and reconnects at once.
    {
        Fixture f;
        f.monitor->start();
        f.settle();
        const std::size_t posts = f.channel->posted.size();
        f.channel->deliverSleep(true);
        EXPECT_FALSE(f.monitor->isRunning());
        EXPECT_GT(f.channel->posted.size(), posts);
        // Delivers the close report from the stop before the wake makes the second socket.
        f.settle();
        f.channel->deliverSleep(false);
        EXPECT_TRUE(f.monitor->isRunning());
        EXPECT_EQ(f.sockets.made.size(), 2u);
    }
    // Running but disconnected: sleep leaves the timer; wake does nothing by itself.
    {
        Fixture f(SocketScript{SocketScript::Open::Fail});
        f.monitor->start();
        f.settle();
        f.channel->deliverSleep(true);
        EXPECT_TRUE(f.monitor->isRunning());
        EXPECT_TRUE(f.monitor->hasLiveTimer());
        f.channel->deliverSleep(false);
        EXPECT_EQ(f.sockets.made.size(), 1u);
        f.monitor->updateInfo();
        EXPECT_EQ(f.sockets.made.size(), 2u);
    }
    // Stopped with the service still closing: the wake starts the controller.
    {
        SocketScript script;
        script.reportsClose = false;
        Fixture f(script);
        f.monitor->start();
        f.settle();
        f.monitor->stop();
        ASSERT_EQ(f.state(), SkelvServiceStateDisconnecting);
        f.channel->deliverSleep(true);
        f.channel->deliverSleep(false);
        EXPECT_TRUE(f.monitor->isRunning());
    }
    // Stopped and disconnected: neither does anything.
    {
        Fixture f;
        f.channel->deliverSleep(true);
        f.channel->deliverSleep(false);
        EXPECT_FALSE(f.monitor->isRunning());
        EXPECT_TRUE(f.sockets.made.empty());
    }
}

namespace {

// A temporary fake filesystem root, so files like etc/machine-id are written relative to it.
struct TempRoot {
    std::filesystem::path path;
    TempRoot() {
        // mkdtemp edits the template in place, hence a writable array.
        char tmpl[] = "/tmp/skelv-serial-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempRoot() { std::filesystem::remove_all(path); }
    void write(const std::string& rel, const std::string& text) {
        std::filesystem::create_directories((path / rel).parent_path());
        std::ofstream(path / rel) << text;
    }
};

}  // namespace

// The substitute is LNX- followed by 12 uppercase hex digits, the same on every call, and its hex
// part does not appear in the id. With etc/machine-id holding uninitialized and a dbus id present,
// the result keeps the prefix and differs. No id gives an empty string, and a non-empty real
// serial is returned as is.
TEST(SubstituteSerialNumber, StableHashOfTheMachineIdWithoutDisclosingIt) {
    const std::string id = "4c6f1f8e2a9b4d0e9f3c7a1b2c3d4e5f";
    TempRoot a;
    a.write("etc/machine-id", id + "\n");
    const std::string s = substituteSerialNumber(a.path);
    // 16 = 4 prefix characters + 12 hex digits.
    ASSERT_EQ(s.size(), 16u);
    EXPECT_EQ(s.substr(0, 4), "LNX-");
    EXPECT_EQ(s.find_first_not_of("0123456789ABCDEF", 4), std::string::npos);
    EXPECT_EQ(substituteSerialNumber(a.path), s) << "stable";
    EXPECT_EQ(id.find(s.substr(4)), std::string::npos);

    TempRoot b;
    b.write("etc/machine-id", "uninitialized\n");
    b.write("var/lib/dbus/machine-id", "0123456789abcdef0123456789abcdef\n");
    const std::string fromDbus = substituteSerialNumber(b.path);
    EXPECT_EQ(fromDbus.substr(0, 4), "LNX-");
    EXPECT_NE(fromDbus, s) << "different machines, different identities";

    TempRoot empty;
    EXPECT_EQ(substituteSerialNumber(empty.path), "");
    EXPECT_EQ(serialNumberOrSubstitute("C02REAL", a.path), "C02REAL");
    EXPECT_EQ(serialNumberOrSubstitute("", a.path), s);
}
