// The public-address request over libcurl against a loopback HTTP server
// started by the test; completions arrive on the test's io_context.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "FakeSystemSourceForPlatform.hpp"
#include "core/Log.hpp"
#include "monitors/NetworkMonitor.hpp"
#include "platform/linux/CurlHttpClient.hpp"

namespace skelv::platform {
namespace {

/// Answers every request on 127.0.0.1 by its path.
class LoopbackServer {
public:
    // The socket binds to port 0 on loopback, so the kernel picks a free port, which getsockname
    // then reads back. The serving thread starts last, after port_ is known.
    LoopbackServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting down the listening socket makes a blocked accept fail, so serve() returns and the
    // join cannot hang. stop_ ends the loop if a connection was already being handled.
    ~LoopbackServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    // NetworkMonitor appends "/testip.php" to the base it is given, so base("/moved") reaches the
    // redirect route.
    std::string base(const std::string& prefix = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + prefix;
    }
    // Counts accepted connections. The serving thread increments it and the test thread reads it,
    // so it is atomic.
    std::atomic<int> requests{0};

private:
    // Every response closes the connection. The routes are: the plain path answers with a fixed
    // address, "/moved" redirects to it, "/huge" sends a 200000-byte body, and anything else gets
    // a 404.
    static std::string response(const std::string& path) {
        auto ok = [](const std::string& body) {
            return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        };
        if (path == "/testip.php") return ok("203.0.113.7");
        if (path == "/moved/testip.php")
            return "HTTP/1.1 302 Found\r\nLocation: /testip.php\r\nContent-Length: 0\r\nConnection: "
                   "close\r\n\r\n";
        if (path == "/huge/testip.php") return ok(std::string(200000, '1'));
        return "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nNot Found";
    }
    // Handles one connection at a time: it reads until the blank line that ends the headers,
    // answers by path, writes the whole reply and closes.
    void serve() {
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            ++requests;
            std::string req;
            char buf[2048];
            while (req.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
            }
            const auto sp1 = req.find(' ');
            const auto sp2 = req.find(' ', sp1 + 1);
            // The path lies between the first two spaces of the request line. For "GET /testip.php
            // HTTP/1.1", sp1 = 3 and sp2 = 15, so substr(4, 11) gives "/testip.php". A request
            // with no space gets an empty path and the 404.
            const std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
            const std::string r = response(path);
            std::size_t off = 0;
            while (off < r.size()) {
                // MSG_NOSIGNAL stops a client that hung up early from raising SIGPIPE in the test
                // process.
                const ssize_t n = ::send(c, r.data() + off, r.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            ::close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A network source with no interfaces and an empty, successful address list, so only the address
// request affects the monitor.
class NoInterfaces : public NetworkSource {
public:
    InterfaceLookup interfaceData(std::uint32_t, InterfaceData&, std::string&) override {
        return InterfaceLookup::NoEntry;
    }
    bool addresses(std::vector<InterfaceAddress>&) override { return true; }
    std::optional<MediaStatus> mediaStatus(const std::string&) override { return std::nullopt; }
    double now() override { return 0; }
};

/// Runs the loop until one completion has been handled (bounded so a broken
/// client fails the test instead of hanging it).
void runOneCompletion(asio::io_context& io) {
    // Nothing else is queued on io, so without the guard run_one_for would return at once.
    // restart() is needed because an earlier run may have left the context stopped.
    auto guard = asio::make_work_guard(io);  // the completion comes from another thread
    io.restart();
    io.run_one_for(std::chrono::seconds(20));
}

/// Shows the collector's log lines beside a failure; keeps a proxy set in the
/// environment from taking the loopback requests.
struct LogToStderr {
    LogToStderr() {
        // libcurl reads these variables; left set, they would send loopback requests through a
        // proxy.
        for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(v);
        log::setSink([](log::Level, std::string_view line) {
            std::fprintf(stderr, "log: %.*s\n", int(line.size()), line.data());
        });
    }
    ~LogToStderr() { log::setSink(nullptr); }
};
// A namespace-scope object, so the sink is set and the proxies are cleared before any test runs.
LogToStderr gLogToStderr;

TEST(AddressTestClient, AnswerArrivesOnTheMainLoopAndBecomesTheRouterIP) {
    // The installed source reports zero interfaces to the shared ifcount reader.
    test::ScopedIfCount sys(0);
    LoopbackServer server;
    asio::io_context io;
    auto http = std::make_shared<CurlHttpClient>(io);
    NetworkMonitor monitor(std::make_shared<NoInterfaces>(), http, server.base());
    // The first update starts the address request. Until the answer is handled, the monitor keeps
    // one alert.
    monitor.getData(3);
    EXPECT_EQ(monitor.getAlerts().size(), 1u) << "before the first answer";
    runOneCompletion(io);
    EXPECT_EQ(monitor.routerIP(), "203.0.113.7");
    EXPECT_TRUE(monitor.getAlerts().empty());
    auto d = monitor.getData(3);
    EXPECT_EQ(d->find("kSkelvNetworkInfo")->find("routerIP")->toStringView(), "203.0.113.7");
}

TEST(AddressTestClient, RedirectsAreFollowed) {
    test::ScopedIfCount sys(0);
    LoopbackServer server;
    asio::io_context io;
    NetworkMonitor monitor(std::make_shared<NoInterfaces>(), std::make_shared<CurlHttpClient>(io),
                           server.base("/moved"));
    runOneCompletion(io);
    EXPECT_EQ(monitor.routerIP(), "203.0.113.7");
}

TEST(AddressTestClient, FailuresKeepTheAlertAndAreRetried) {
    test::ScopedIfCount sys(0);
    LoopbackServer server;
    asio::io_context io;
    auto http = std::make_shared<CurlHttpClient>(io);
    // For each failing route, the monitor keeps an empty router address and its alert. The next
    // update must send a new request, which shows up as one more accepted connection.
    for (const std::string prefix : {"/missing", "/huge"}) {
        NetworkMonitor monitor(std::make_shared<NoInterfaces>(), http, server.base(prefix));
        runOneCompletion(io);
        EXPECT_EQ(monitor.routerIP(), "") << prefix;
        EXPECT_EQ(monitor.getAlerts().size(), 1u) << prefix;
        const int before = server.requests;
        monitor.getData(3);
        runOneCompletion(io);
        EXPECT_EQ(server.requests, before + 1) << "retried on the next update: " << prefix;
    }
    // A loopback port that was free a moment ago: the connection is refused.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(probe);
    NetworkMonitor refused(std::make_shared<NoInterfaces>(), http,
                           "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    runOneCompletion(io);
    EXPECT_EQ(refused.routerIP(), "");
}

TEST(AddressTestClient, DestroyingTheClientWithARequestQueuedIsClean) {
    LoopbackServer server;
    asio::io_context io;
    {
        CurlHttpClient http(io);
        // Three requests are queued, and the client is destroyed before io has run. poll() then
        // runs whatever was left, and reaching SUCCEED means nothing crashed or hung.
        for (int i = 0; i < 3; ++i) http.get(server.base() + "/testip.php", [](HttpResult) {});
    }
    io.restart();
    io.poll();
    SUCCEED();
}

TEST(AddressTestClient, BaseUrlFromTheEnvironment) {
    ::setenv("SKELV_ADDRESS_TEST_URL", "http://127.0.0.1:1", 1);
    // The environment variable overrides the base URL; once it is unset, the default constant is
    // used.
    EXPECT_EQ(NetworkMonitor::addressTestBaseURLFromEnvironment(), "http://127.0.0.1:1");
    ::unsetenv("SKELV_ADDRESS_TEST_URL");
    EXPECT_EQ(NetworkMonitor::addressTestBaseURLFromEnvironment(), kDefaultAddressTestURL);
}

}  // namespace
}  // namespace skelv::platform
