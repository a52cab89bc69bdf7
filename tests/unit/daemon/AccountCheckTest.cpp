/*
 * Tests the account check: the version acceptance rule, parsing of the plain-text reply, URL
 * building with percent-encoding and its environment override, and fetchURL against a loopback
 * HTTP server. Each fetch test starts its own server on a kernel-chosen port. The server handles
 * one connection at a time, records each request target and sends a fixed response or stays
 * silent. Its destructor stops and joins the thread before closing the listening socket.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/AccountCheck.hpp"

namespace skelv {
namespace {

TEST(AccountCheck, VersionRule) {
    struct Case {
        const char* own;
        const char* required;
        bool accepted;
    };
    // A required version is accepted when its major and minor match the own version, whatever the
    // patch ("4.0.9" passes). Leading zeros and a suffix after a digit ("4.0rc1") are tolerated.
    // Four parts, an empty string, a trailing dot, a non-numeric part or a number too large for
    // its type fail.
    const Case cases[] = {
        {"4.0.4", "4.0", true},    {"4.0.4", "4.0.9", true},    {"4.0.4", "4", true},
        {"4.0.4", "4.0.0", true},  {"4.0.4", "3.9", false},     {"4.0.4", "4.1", false},
        {"4.0.4", "5.0", false},   {"4.0.4", "4.0.4.0", false}, {"4.0.4", "", false},
        {"4.0.4", "4.0rc1", true}, {"4.0.4", "04.00", true},    {"4.0.4", "x.0", false},
        {"4.0.4", "0.0", false},   {"4.0.4", "4.0.4.", false},  {"4.0.4", "99999999999999999999.0", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isVersionAccepted(c.own, c.required), c.accepted) << c.own << " vs " << c.required;
    EXPECT_TRUE(isVersionAccepted(kAccountCheckOwnVersion, "4.0"));
}

TEST(AccountCheck, ReplyParsing) {
    using Kind = AccountCheckReply::Kind;
    struct Case {
        const char* body;
        Kind kind;
        const char* host;
        std::int64_t port;
        const char* version;
    };
    // "0", even with surrounding blank lines, means no account. "host;port;version" gives a
    // server, and later fields are ignored. Newlines inside are dropped, so "90\n01" is port 9001.
    // The port must be 1..65535, a host containing '/' fails, and "00" is not "0".
    const Case cases[] = {
        {"0", Kind::NoAccount, "", 0, ""},
        {"0\n", Kind::NoAccount, "", 0, ""},
        {"\n0\n\n", Kind::NoAccount, "", 0, ""},
        {"203.0.113.5;443;4.0.0\n", Kind::Server, "203.0.113.5", 443, "4.0.0"},
        {"relay.example;9001;4.1;extra", Kind::Server, "relay.example", 9001, "4.1"},
        {"relay.\nexample;90\n01;4.0", Kind::Server, "relay.example", 9001, "4.0"},
        {"", Kind::Malformed, "", 0, ""},
        {"1", Kind::Malformed, "", 0, ""},
        {"00", Kind::Malformed, "", 0, ""},
        {"host;443", Kind::Malformed, "", 0, ""},
        {";443;4.0", Kind::Malformed, "", 0, ""},
        {"host;0;4.0", Kind::Malformed, "", 0, ""},
        {"host;70000;4.0", Kind::Malformed, "", 0, ""},
        {"host;port;4.0", Kind::Malformed, "", 0, ""},
        {"evil/path;443;4.0", Kind::Malformed, "", 0, ""},
        {"<html>Internal error</html>", Kind::Malformed, "", 0, ""},
    };
    for (const Case& c : cases) {
        AccountCheckReply r = parseAccountCheckReply(c.body);
        EXPECT_EQ(r.kind, c.kind) << c.body;
        EXPECT_EQ(r.host, c.host) << c.body;
        EXPECT_EQ(r.port, c.port) << c.body;
        EXPECT_EQ(r.acceptedVersion, c.version) << c.body;
        // problem is filled exactly when the reply is Malformed.
        EXPECT_EQ(r.problem.empty(), c.kind != Kind::Malformed) << c.body;
    }
}

TEST(AccountCheck, URLCarriesThePercentEncodedAddress) {
    // '+', '&', '=', '#', space and '@' are encoded with uppercase hex, while letters, digits,
    // '.', '-', '_' and '~' stay as they are.
    EXPECT_EQ(accountCheckURL("http://127.0.0.1:8080/", "a.b+c&d=e#f g@ex-ample.org"),
              "http://127.0.0.1:8080/dazizudadiz/checkIP.php?Account=a.b%2Bc%26d%3De%23f%20g%40ex-ample.org");
    EXPECT_EQ(percentEncode("~_-.AZaz09"), "~_-.AZaz09");
    EXPECT_EQ(percentEncode("\xc3\xa9%"), "%C3%A9%25");

    ::unsetenv(kAccountCheckURLVariable);
    // An unset or empty variable both fall back to the default base URL.
    EXPECT_EQ(accountCheckBaseURL(), kDefaultAccountCheckBaseURL);
    ::setenv(kAccountCheckURLVariable, "", 1);
    EXPECT_EQ(accountCheckBaseURL(), kDefaultAccountCheckBaseURL);
    ::setenv(kAccountCheckURLVariable, "http://127.0.0.1:1", 1);
    EXPECT_EQ(accountCheckBaseURL(), "http://127.0.0.1:1");
    ::unsetenv(kAccountCheckURLVariable);
}

/// A one-thread HTTP server on 127.0.0.1 that answers every request with one
/// canned response (or none at all) and records the request targets.
class LoopbackHTTPServer {
public:
    // Binds to port 0 (addr is zeroed) so the kernel picks a free port, then reads it back with
    // getsockname. The thread starts last, once fd_ and port_ are set.
    explicit LoopbackHTTPServer(std::string response) : response_(std::move(response)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 8);
        thread_ = std::thread([this] { run(); });
    }
    // run() polls with a 20 ms time-out, so it sees stop_ soon after it is set and join returns.
    ~LoopbackHTTPServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy taken under the lock, because run() appends on the server thread.
    std::vector<std::string> targets() {
        std::lock_guard lock(mutex_);
        return targets_;
    }

private:
    // Returns true once fd is readable, or false once stop_ is set; it checks stop_ between 20 ms
    // polls.
    bool waitReadable(int fd) {
        pollfd p{fd, POLLIN, 0};
        while (!stop_)
            if (::poll(&p, 1, 20) > 0) return true;
        return false;
    }
    // Reads until the blank line that ends the headers, records the target, then answers. An empty
    // response means reading until the peer closes, so the client never gets a reply and must time
    // out.
    void run() {
        while (waitReadable(fd_)) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos && waitReadable(c)) {
                ssize_t n = ::read(c, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(mutex_);
                // The target lies between the first and second space of the request line, so "GET
                // /x HTTP/1.1" records "/x".
                std::size_t sp = request.find(' ');
                targets_.push_back(request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1));
            }
            if (response_.empty()) {
                while (waitReadable(c) && ::read(c, buffer, sizeof buffer) > 0) {
                }
            } else {
                ssize_t ignored = ::write(c, response_.data(), response_.size());
                (void)ignored;
            }
            ::close(c);
        }
    }

    std::string response_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> targets_;
};

// Content-Length matches the body, and Connection: close tells the client the server closes after
// the body.
std::string httpResponse(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

TEST(AccountCheckFetch, ReadsTheReplyFromTheEncodedURL) {
    LoopbackHTTPServer server(httpResponse("200 OK", "127.0.0.1;9001;4.0.0\n"));
    HTTPFetchResult r = fetchURL(accountCheckURL(server.base(), "me+you@example.org"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.statusCode, 200);
    EXPECT_EQ(r.body, "127.0.0.1;9001;4.0.0\n");
    ASSERT_EQ(server.targets().size(), 1u);
    EXPECT_EQ(server.targets()[0], "/dazizudadiz/checkIP.php?Account=me%2Byou%40example.org");
    AccountCheckReply reply = parseAccountCheckReply(r.body);
    EXPECT_EQ(reply.kind, AccountCheckReply::Kind::Server);
}

TEST(AccountCheckFetch, FailuresEndAndSayWhy) {
    struct Case {
        const char* what;
        std::string response;
    };
    // Each case must fail with a message and an empty body: a non-2xx status even with a valid
    // body, a 100 KiB body, a non-HTTP greeting, or silence.
    const Case cases[] = {
        {"server error", httpResponse("500 Internal Server Error", "oops")},
        {"not found", httpResponse("404 Not Found", "0")},
        {"oversized body", httpResponse("200 OK", std::string(100 * 1024, 'x'))},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n"},
        {"no answer", ""},  // accepts and reads, never replies: the time-out ends it
    };
    for (const Case& c : cases) {
        LoopbackHTTPServer server(c.response);
        // The 500 ms time-out bounds the "no answer" case.
        HTTPFetchResult r = fetchURL(server.base() + "/x", std::chrono::milliseconds(500));
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_FALSE(r.error.empty()) << c.what;
        EXPECT_TRUE(r.body.empty()) << c.what;
    }

    // Nothing listening: bind a port, then let it go.
    int port = 0;
    {
        LoopbackHTTPServer gone(httpResponse("200 OK", ""));
        port = std::stoi(gone.base().substr(17));
    }
    HTTPFetchResult refused =
        fetchURL("http://127.0.0.1:" + std::to_string(port) + "/x", std::chrono::milliseconds(500));
    EXPECT_FALSE(refused.ok);
    // A scheme other than http fails without any server.
    EXPECT_FALSE(fetchURL("ftp://127.0.0.1/x", std::chrono::milliseconds(500)).ok);
}

}  // namespace
}  // namespace skelv
