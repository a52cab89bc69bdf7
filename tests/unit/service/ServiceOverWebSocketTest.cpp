// SkelvService over the real WebSocket client against the loopback test server,
// whose archive reader and writer are independent of ours.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/Log.hpp"
#include "service/SkelvService.hpp"
#include "service/WebSocketServiceSocket.hpp"

// Passed to posix_spawn so that the server inherits this process's environment.
extern char** environ;

namespace skelv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

/// The test server as a child process; reads its port and its stdout lines.
class TestServer {
public:
    // Port stays 0 if the pipe fails, the spawn fails or the first line is not the READY line, and
    // tests check port before they connect.
    explicit TestServer(std::vector<std::string> options) {
        // The process ID together with a per-process counter keeps the events file separate for
        // every server started in one run.
        events = std::filesystem::temp_directory_path() / ("skelv-events-" + std::to_string(::getpid()) +
                                                           "-" + std::to_string(counter()++) + ".jsonl");
        std::vector<std::string> argv{"/usr/bin/python3",
                                      std::string(SKELV_SOURCE_DIR) + "/tests/server/skelv_test_server.py",
                                      "--events", events.string()};
        argv.insert(argv.end(), options.begin(), options.end());
        int out[2];
        // On failure pid_ stays -1 and stdout_ stays null, so the destructor skips the kill and
        // readLine returns empty.
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In the child the pipe's write end becomes stdout, and the read end is closed there.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        stdout_ = ::fdopen(out[0], "r");
        std::string first = readLine();
        unsigned p = 0;
        // For example, "READY port=8765" sets port to 8765.
        if (std::sscanf(first.c_str(), "READY port=%u", &p) == 1) port = static_cast<unsigned short>(p);
    }
    // SIGTERM then waitpid reaps the child before the pipe is closed and the events file is
    // removed.
    ~TestServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdout_) std::fclose(stdout_);
        std::filesystem::remove(events);
    }
    /// Blocks until the server prints a line (it has its own bounds: --exit-after).
    std::string readLine() {
        char line[1024];
        // Returns empty at end-of-file. A line longer than 1023 characters comes back in pieces
        // over several calls.
        if (!stdout_ || !std::fgets(line, sizeof line, stdout_)) return {};
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    // The server writes one JSON object per line to the events file, and this reads them in order.
    std::vector<std::string> eventLines() const {
        std::ifstream f(events);
        std::vector<std::string> lines;
        for (std::string l; std::getline(f, l);) lines.push_back(l);
        return lines;
    }
    ServiceURLRequest request() const { return {"ws://127.0.0.1:" + std::to_string(port), {}, 10}; }

    unsigned short port = 0;
    std::filesystem::path events;

private:
    static int& counter() {
        static int c = 0;
        return c;
    }
    pid_t pid_ = -1;
    FILE* stdout_ = nullptr;
};

// Each delegate callback is recorded as a short tag in order. onAuthenticate lets a test act on
// the service as soon as login succeeds.
struct Reports : SkelvServiceDelegate {
    std::vector<std::string> events;
    std::function<void(SkelvService&)> onAuthenticate;
    void serviceDidConnect(SkelvService&) override { events.push_back("connect"); }
    void serviceDidFailToConnect(SkelvService&) override { events.push_back("fail"); }
    void serviceDidAuthenticate(SkelvService& s) override {
        events.push_back("auth");
        if (onAuthenticate) onAuthenticate(s);
    }
    void didFailToAuthenticateWithError(SkelvService&, const std::string& d) override {
        events.push_back("authError:" + d);
    }
    void serviceDidClose(SkelvService&) override { events.push_back("close"); }
    void didRecievedMonitorList(SkelvService&, const std::vector<SkelvMonitorClientRef>&) override {
        events.push_back("list");
    }
    void monitorDidConnect(SkelvService&, const SkelvMonitorClientRef&) override { events.push_back("join"); }
    void monitorDidDisconnect(SkelvService&, const SkelvMonitorClientRef&) override {
        events.push_back("leave");
    }
    void didRecievedRecords(SkelvService&, const Value&, const SkelvMonitorClientRef&) override {
        events.push_back("records");
    }
    void didRecievedData(SkelvService&, const Value&, const SkelvMonitorClientRef&) override {
        events.push_back("data");
    }
    void hasNewAlert(SkelvService&, const Alert&, const SkelvMonitorClientRef&) override {
        events.push_back("newAlert");
    }
    // Close or fail is the last thing a connection reports, so either one as the latest event
    // means it is over.
    bool ended() const { return !events.empty() && (events.back() == "close" || events.back() == "fail"); }
};

class ServiceOverWebSocket : public ::testing::Test {
protected:
    // The context is a function-local static, so it is shared by every test in the suite and
    // outlives them all.
    static void SetUpTestSuite() { SkelvWebSocket::setMainContext(mainContext()); }
    static asio::io_context& mainContext() {
        static asio::io_context context;
        return context;
    }

    ServiceOverWebSocket() {
        service.setDelegate(&reports);
        // The destructor resets the sink, because this lambda holds the fixture's this pointer.
        log::setSink([this](log::Level, std::string_view l) { logLines.emplace_back(l); });
    }
    ~ServiceOverWebSocket() override { log::setSink({}); }

    /// Runs the main context until done() holds; the bound only stops a broken test.
    void runUntil(const std::function<bool()>& done) {
        // The work guard keeps run_for from returning early when nothing is queued. restart lets
        // the context run again if an earlier run left it stopped.
        auto guard = asio::make_work_guard(mainContext());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            mainContext().restart();
            mainContext().run_for(std::chrono::milliseconds(20));
        }
    }
    // A failed ASSERT here returns from connect only, and the calling test goes on.
    void connect(const TestServer& server) {
        ASSERT_NE(server.port, 0);
        // The login event checked in the first test must carry this metadata as given, the empty
        // routerIP included.
        service.connectAsMonitorTo(server.request(), "a+b@example.org", "pw", "Desk", "SER-1",
                                   Dictionary{{"updateInterval", 3}, {"model", "PC"}, {"routerIP", ""}});
    }
    int logged(std::string_view part) const {
        int n = 0;
        for (const auto& l : logLines) n += l.find(part) != std::string::npos;
        return n;
    }

    Reports reports;
    // Members are destroyed in reverse order, so service goes before the reports object it points
    // to as its delegate.
    SkelvService service{WebSocketServiceSocket::factory()};
    std::vector<std::string> logLines;
};

// One alert and two info keys give the server's "info=2 alerts=1". The expected output shows the
// date counting seconds from 2001-01-01 UTC, so 1.25 prints as 00:00:01.250.
Dictionary snapshot(double date) {
    return Dictionary{
        {"date", Date{date}},
        {"info", Dictionary{{"kSkelvCPUInfo", Dictionary{{"x", 1}}}, {"kSkelvMemoryInfo", Dictionary{}}}},
        {"alerts", Array{Dictionary{{"kind", "kSkelvAlertSMART"}, {"id", "i"}, {"message", "m"}}}}};
}

TEST_F(ServiceOverWebSocket, LogsInAndPushesSnapshotsTheServerCanRead) {
    TestServer server({"--summary", "--exit-after", "2"});
    // Both pushes are sent from inside the authentication callback, before the event loop returns
    // to the test.
    reports.onAuthenticate = [](SkelvService& s) {
        s.pushData(snapshot(1.25));
        s.pushData(snapshot(2.5));
    };
    connect(server);
    // The server may be gone by the time the reports are read: wait for the login, not a state.
    runUntil([&] { return reports.events.size() >= 2; });
    // readLine blocks until the server prints its summary of the push.
    EXPECT_EQ(server.readLine(),
              "push serial=\"SER-1\" name=\"Desk\" info=2 alerts=1 date=2001-01-01T00:00:01.250Z");
    EXPECT_EQ(server.readLine(),
              "push serial=\"SER-1\" name=\"Desk\" info=2 alerts=1 date=2001-01-01T00:00:02.500Z");
    // The server leaves after the second push: the connection ends.
    runUntil([&] { return reports.ended(); });
    EXPECT_EQ(service.state(), SkelvServiceStateDisconnected);
    // The server leaving may show up as either a close or a failed connection.
    EXPECT_THAT(reports.events, ElementsAre("connect", "auth", ::testing::AnyOf("close", "fail")));

    std::vector<std::string> lines = server.eventLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_THAT(lines[1], HasSubstr(R"("dir": "in", "event": "login:auth")"));
    EXPECT_THAT(lines[1],
                HasSubstr(R"("info": {"email": "a+b@example.org", "serial": "SER-1", "name": "Desk", )"
                          R"("password": "pw", "kind": "monitor", )"
                          R"("metadata": {"updateInterval": 3, "model": "PC", "routerIP": ""}})"));
}

TEST_F(ServiceOverWebSocket, RefusedLoginReportsTheServersText) {
    TestServer server({"--reply", "error:Unknown account"});
    connect(server);
    runUntil([&] { return reports.ended(); });
    // The server's error text is passed through unchanged, and the connection then closes.
    EXPECT_THAT(reports.events, ElementsAre("connect", "authError:Unknown account", "close"));
    EXPECT_EQ(service.state(), SkelvServiceStateDisconnected);
}

TEST_F(ServiceOverWebSocket, ServerClosingAfterLogin) {
    TestServer server({"--close-after-login"});
    connect(server);
    runUntil([&] { return reports.ended(); });
    EXPECT_THAT(reports.events, ElementsAre("connect", "auth", "close"));
    // The close code and reason come from the server, and the line is logged exactly once.
    EXPECT_EQ(logged("The websocket closed with code: 1001, reason: closing after login, wasClean: YES"), 1);
}

TEST_F(ServiceOverWebSocket, GarbageIsDroppedAndTheConnectionLives) {
    // Under the socket's message limit but over the service's.
    service.setMaximumMessageSize(1 << 20);
    // The huge message is 2 MiB (2 << 20), over the 1 MiB service limit set above, so the service
    // drops it.
    TestServer server({"--garbage", "--presence", "--huge-bytes", std::to_string(2 << 20), "--summary"});
    ASSERT_NE(server.port, 0);
    service.connectAsViewer(server.request(), "v@example.org", "pw");
    // The presence messages come after the garbage; the last one is a leave.
    runUntil(
        [&] { return reports.ended() || (!reports.events.empty() && reports.events.back() == "leave"); });
    // The connection is still up after the dropped message.
    EXPECT_EQ(service.state(), SkelvServiceStateConnected);
    EXPECT_THAT(reports.events, ElementsAre("connect", "auth", "join", "list", "join", "newAlert", "data",
                                            "records", "leave"));
    EXPECT_EQ(logged("Dropped a message from the server"), 1);
    ASSERT_NE(service.monitorBySerial(), nullptr);
    // The presence messages leave two monitors known by serial.
    EXPECT_EQ(service.monitorBySerial()->size(), 2u);

    // A push after the garbage still reaches the server intact.
    service.pushData(snapshot(3));
    EXPECT_THAT(server.readLine(), HasSubstr("info=2 alerts=1"));
}

TEST_F(ServiceOverWebSocket, ConnectionsEndingMidwayEachEndInOneReport) {
    // A frame cut in half, and a stream aborted a moment after login; the service
    // reconnects on the same object each time, as the daemon's tick does.
    for (const char* option : {"--truncate-after-login", "--drop-after"}) {
        std::vector<std::string> options{option};
        // --drop-after takes a delay, here 0.1, after which the server aborts the stream.
        if (std::string_view(option) == "--drop-after") options.push_back("0.1");
        TestServer server(options);
        ASSERT_NE(server.port, 0);
        // Three rounds on one service and one server check that reconnecting after an abrupt end
        // works each time.
        for (int round = 0; round < 3; ++round) {
            reports.events.clear();
            service.connectAsMonitorTo(server.request(), "e", "p", "n", "s", Dictionary{});
            runUntil([&] { return reports.ended(); });
            EXPECT_EQ(service.state(), SkelvServiceStateDisconnected) << option;
            // The monitor table is cleared on disconnect.
            EXPECT_EQ(service.monitorBySerial(), nullptr);
            // Exactly one ending, whether or not the login answer got through first.
            ASSERT_FALSE(reports.events.empty()) << option;
            EXPECT_EQ(reports.events.front(), "connect") << option;
            // Each round must report exactly one ending, whether close or fail.
            EXPECT_EQ(std::count_if(reports.events.begin(), reports.events.end(),
                                    [](const std::string& e) { return e == "close" || e == "fail"; }),
                      1)
                << option;
        }
    }
}

TEST_F(ServiceOverWebSocket, NothingListeningIsAFailedConnection) {
    unsigned short port;
    {
        // The server is started and destroyed inside this block, so its port is known but nothing
        // listens on it anymore.
        TestServer gone({});
        port = gone.port;
    }
    service.connectAsViewer(ServiceURLRequest{"ws://127.0.0.1:" + std::to_string(port), {}, 10}, "e", "p");
    runUntil([&] { return reports.ended(); });
    // With no server there is no connect event, only the failure.
    EXPECT_THAT(reports.events, ElementsAre("fail"));
    EXPECT_EQ(logged("The websocket handshake/connection failed with an error: Error Domain="), 1);
}

}  // namespace
}  // namespace skelv
