// Integration: the client against the npm "ws" peer (tests/peers/ws_peer.js) on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "PeerSupport.hpp"
#include "websocket/SkelvWebSocketTesting.hpp"

namespace skelv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds the command line that starts the ws peer script under node with a 600-second lifetime,
// then appends the caller's extra flags after those defaults.
std::vector<std::string> wsServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"node", peersDir() + "/ws_peer.js", "--lifetime", "600"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// The peer script needs the ws package installed under the peers directory; without it every peer
// test skips instead of failing.
bool nodePeerInstalled() { return std::filesystem::exists(peersDir() + "/node_modules/ws"); }

// Skips when the package is missing, and fails when the peer reports port 0, which these tests
// take as a peer that never came up.
#define REQUIRE_PEER(peer)                                                        \
    if (!nodePeerInstalled()) GTEST_SKIP() << "npm ci in tests/peers first";      \
    ASSERT_NE((peer).port, 0) << "peer did not start"

// Text of random words and binary noise repeated every 10000 bytes: both make the server's
// compressor reach back further than small windows allow.
Data pattern(std::size_t n, bool text) {
    static const char* words[] = {"cpu ", "memory ", "disk ", "load ", "0.42 ", "swap ", "fan ", "temperature "};
    Data d;
    d.reserve(n + 16);
    // Seeding from n + 1 gives every size its own sequence; the text and binary payloads of one
    // size share the seed but use it differently.
    std::uint32_t x = static_cast<std::uint32_t>(n) + 1;
    while (d.size() < n) {
        x = x * 1103515245 + 12345;
        if (text) {
            const char* w = words[(x >> 16) % 8];
            d.insert(d.end(), w, w + std::strlen(w));
        } else {
            // Once 10000 bytes exist, byte i copies byte i - 10000, so bytes 10000..19999 repeat
            // bytes 0..9999 and the content has a period of 10000.
            d.push_back(d.size() >= 10000 ? d[d.size() - 10000] : static_cast<std::uint8_t>(x >> 16));
        }
    }
    // The last word can run past n by up to eleven bytes ("temperature " is twelve), so the buffer
    // is cut back to exactly n; reserve(n + 16) covers that overshoot.
    d.resize(n);
    return d;
}

TEST(WsPeer, EchoesSizesWithAndWithoutCompression) {
    for (bool deflate : {true, false}) {
        PeerProcess peer(wsServer());
        REQUIRE_PEER(peer);
        RecordingClient client(peer.url("ws", "/echo"));
        client.socket->setPerMessageDeflateEnabled(deflate);
        std::vector<Data> sent;
        // The sizes straddle the frame-length encodings of RFC 6455: 125 is the largest 7-bit
        // length, 126 and 65535 use the 16-bit form, 65536 and 1 MiB use the 64-bit form, and 0 is
        // an empty payload.
        for (std::size_t size : {0u, 125u, 126u, 65535u, 65536u, 1u << 20}) {
            sent.push_back(pattern(size, true));
            sent.push_back(pattern(size, false));
        }
        client.onOpen = [&](RecordingClient& c) {
            EXPECT_EQ(c.socket->perMessageDeflateNegotiated(), deflate);
            for (std::size_t i = 0; i < sent.size(); ++i) {
                // Even indices were built as text and go out through the string overload; odd ones
                // are binary, which matches the isText check further down.
                if (i % 2 == 0) {
                    c.socket->send(std::string(sent[i].begin(), sent[i].end()));
                } else {
                    c.socket->send(sent[i]);
                }
            }
        };
        client.onMessage = [&](RecordingClient& c, const SkelvWebSocketMessage&) {
            // Once every message has come back, a command message asks the peer to close with code
            // 1000 and reason "done", the close the test expects last.
            if (c.messages.size() == sent.size()) c.socket->send(std::string("cmd:close:1000:done"));
        };
        client.run();
        ASSERT_EQ(client.messages.size(), sent.size()) << ::testing::PrintToString(client.events);
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(client.messages[i].isText, i % 2 == 0) << i;
            EXPECT_EQ(client.messages[i].data, sent[i]) << "message " << i << " deflate " << deflate;
        }
        EXPECT_EQ(client.events.back(), "close 1000 clean done");
        client.settle();
        // Exactly one close or failure callback must have arrived for the connection.
        EXPECT_EQ(client.terminalEvents, 1);
    }
}

TEST(WsPeer, FragmentsPingsAndServerClose) {
    PeerProcess peer(wsServer({"--no-context-takeover"}));
    REQUIRE_PEER(peer);
    RecordingClient client(peer.url("ws", "/echo"));
    std::vector<std::string> handled;
    client.onOpen = [&](RecordingClient& c) {
        // Two pings are in flight with separate handlers; the expected events show the pongs
        // answered in order, p1 before p2, each one reaching its own handler.
        c.socket->ping(Data{'p', '1'}, [&](const Data& d) { handled.push_back("first " + std::string(d.begin(), d.end())); });
        c.socket->ping(Data{'p', '2'}, [&](const Data& d) { handled.push_back("second " + std::string(d.begin(), d.end())); });
        c.socket->send(std::string("cmd:frag:4:fragmented text over four frames"));
        c.socket->send(std::string("cmd:ping:from server"));
        c.socket->send(std::string("cmd:pong:unsolicited"));
        c.socket->send(std::string("after"));
        c.socket->send(std::string("cmd:close:4001:why not"));
    };
    client.run();
    // "text 32" is the length of the reassembled four-frame message and "text 5" is "after"; the
    // server's ping adds no event of its own, while the unsolicited pong does.
    EXPECT_THAT(client.events, ElementsAre("open", "pong p1", "pong p2", "text 32", "pong unsolicited", "text 5",
                                           "close 4001 clean why not"));
    EXPECT_EQ(client.messages[0].text(), "fragmented text over four frames");
    EXPECT_THAT(handled, ElementsAre("first p1", "second p2"));
}

TEST(WsPeer, ClientCloseAndSendsAfterClose) {
    PeerProcess peer(wsServer());
    REQUIRE_PEER(peer);
    RecordingClient client(peer.url("ws", "/echo"));
    client.onOpen = [](RecordingClient& c) {
        // The socket is closed, then a send and a second close follow in the same callback. The
        // send is dropped, and the only further event is one clean close.
        c.socket->close();
        c.socket->send(std::string("dropped"));
        c.socket->close();  // a second close does nothing
    };
    client.run();
    EXPECT_THAT(client.events, ElementsAre("open", "close 0 clean "));
    // The socket is still expected to report Closing after the close event has been delivered.
    EXPECT_EQ(client.socket->readyState(), SkelvWebSocket::Closing);
    client.settle();
    EXPECT_EQ(client.terminalEvents, 1);
}

TEST(WsPeer, MessageSentBeforeTheOpenCallbackFollowsTheRequest) {
    PeerProcess peer(wsServer());
    REQUIRE_PEER(peer);
    RecordingClient client(peer.url("ws", "/echo"));
    // The delegate is set and open called by hand, and both sends follow open at once, before any
    // open callback. "early" must still reach the server after the handshake, as the echoed "text
    // 5" shows.
    client.socket->setDelegate(&client);
    client.socket->open();
    client.socket->send(std::string("early"));  // compression is not agreed yet: goes out plain
    client.socket->send(std::string("cmd:close:1000:"));
    client.runFor(std::chrono::seconds(20));
    EXPECT_THAT(client.events, ElementsAre("open", "text 5", "close 1000 clean "));
}

TEST(WsPeer, ServerFaults) {
    struct Row { const char* path; std::uint64_t maxMessage; std::string expected; };
    const Row rows[] = {
        {"/masked", 0, "close 1002 clean Frames must never be masked from server"},
        {"/badutf8", 0, "fail 1007 Invalid UTF-8"},
        {"/bomb", 1 << 20, "close 1009 clean Message too big"},  // 24 MiB of zeros inflates past 1 MiB
        {"/drop", 0, "fail 3 Input stream end encountered"},
    };
    PeerProcess peer(wsServer());
    REQUIRE_PEER(peer);
    for (const auto& row : rows) {
        RecordingClient client(peer.url("ws", row.path));
        // A zero limit leaves the library default in place; only the bomb row lowers it, to 1 MiB
        // (1048576 bytes).
        if (row.maxMessage) client.socket->setMaxMessageLength(row.maxMessage);
        client.run();
        EXPECT_EQ(client.events.back(), row.expected) << row.path;
        client.settle();
        EXPECT_EQ(client.terminalEvents, 1) << row.path;
    }
}

TEST(WsPeer, StalledCloseEndsAfterTheCloseTimeout) {
    // The server stops reading; a large message fills the socket buffers, so the close frame
    // is never written. The 30-second close time-out drops the connection and says so.
    PeerProcess peer(wsServer({"--deflate", "off"}));
    REQUIRE_PEER(peer);
    RecordingClient client(peer.url("ws", "/echo"));
    // Compression is off on both sides, so the 64 MiB of identical bytes cannot shrink small
    // enough to fit in the socket buffers.
    client.socket->setPerMessageDeflateEnabled(false);
    client.onOpen = [](RecordingClient& c) { c.socket->send(std::string("cmd:silence")); };
    client.onMessage = [](RecordingClient&, const SkelvWebSocketMessage&) {};
    client.run(std::chrono::seconds(2));  // let the server go quiet
    // 64u << 20 is 67108864 bytes, far more than loopback socket buffers hold while nobody reads.
    client.socket->send(Data(64u << 20, 1));
    client.socket->close();
    client.runFor(std::chrono::seconds(60));
    EXPECT_THAT(client.events, ElementsAre("open", "test time-out", "close 0 unclean "));
    client.settle();
    EXPECT_EQ(client.terminalEvents, 1);
}

TEST(WsPeer, EveryWriteFailureEndsInExactlyOneFailure) {
    PeerProcess peer(wsServer());
    REQUIRE_PEER(peer);
    // Each pass fails write number n on a new connection; n climbs until the failure would land
    // after the last write the exchange makes.
    for (int n = 1;; ++n) {
        RecordingClient client(peer.url("ws", "/echo"));
        SkelvWebSocketTesting::failWriteNumber(*client.socket, n);
        client.onOpen = [](RecordingClient& c) {
            c.socket->send(std::string("one"));
            c.socket->send(Data(100000, 1));
        };
        client.onMessage = [](RecordingClient& c, const SkelvWebSocketMessage&) {
            if (c.messages.size() == 2) c.socket->close();
        };
        client.run();
        client.settle(std::chrono::milliseconds(100));
        ASSERT_EQ(client.terminalEvents, 1) << n << ::testing::PrintToString(client.events);
        // A clean close means write n was never reached, so every earlier n has been covered and
        // the loop ends.
        if (client.events.back() == "close 0 clean ") break;  // n passed the last write
        EXPECT_EQ(client.events.back(), "fail 3 Failed to write to output stream") << n;
        // Caps the loop so that a run which never closes cleanly cannot spin forever.
        ASSERT_LT(n, 50);
    }
}

TEST(WsPeer, HandshakeTimeoutAndRefusedConnection) {
    // A listener that accepts and never answers.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket accepted(io);
    // The accepted socket is kept open and never written to, so the client's handshake waits for a
    // response that never comes.
    acceptor.async_accept(accepted, [](const std::error_code&) {});
    // The listener's loop runs up to five seconds on its own thread, longer than the 0.5 given to
    // the client, so the client's time-out fires first.
    std::thread server([&] { io.run_for(std::chrono::seconds(5)); });
    RecordingClient client("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/", 0.5);
    client.run();
    EXPECT_THAT(client.events, ElementsAre("fail 1 Timed out."));
    io.stop();
    server.join();

    // Once the acceptor closes, nothing listens on its port, so the second client's connect is
    // expected to be refused.
    const auto port = acceptor.local_endpoint().port();
    acceptor.close();
    RecordingClient refused("ws://127.0.0.1:" + std::to_string(port) + "/", 5);
    refused.run();
    ASSERT_EQ(refused.events.size(), 1u);
    EXPECT_THAT(refused.events[0], HasSubstr("refused"));
}

TEST(WsPeer, OpenTwiceAndCloseBeforeOpenAreRefused) {
    // The request holds the URL, the header fields and a one-second time-out.
    auto socket = SkelvWebSocket::clientSocketWithRequest({"ws://127.0.0.1:1/", {}, 1});
    // A close before open moves the socket straight to Closing, and open is then refused with
    // logic_error.
    socket->close();
    EXPECT_EQ(socket->readyState(), SkelvWebSocket::Closing);
    EXPECT_THROW(socket->open(), std::logic_error);
    auto other = SkelvWebSocket::clientSocketWithRequest({"ws://127.0.0.1:1/", {}, 1});
    other->open();
    EXPECT_THROW(other->open(), std::logic_error);
    EXPECT_THROW(other->setMaxMessageLength(5), std::logic_error);
}

// --- wss with a test CA made here -----------------------------------------------------------------

class TestPki {
public:
    TestPki() {
        // The process id in the directory name keeps concurrent test runs from sharing
        // certificates.
        dir = std::filesystem::temp_directory_path() / ("skelv-pki-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        const std::string d = dir.string();
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        // Each step runs only if the one before succeeded, so ok is false if any openssl call
        // fails. The CA is self-signed, may sign certificates, and is valid for two days.
        ok = run("openssl req -x509" + ec + "-keyout " + d + "/ca.key -out " + d + "/ca.pem -days 2 -subj '/CN=Skelv Test CA'"
                 " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign") &&
             leaf("good", "IP:127.0.0.1,DNS:localhost") && leaf("wrongname", "DNS:other.example");
    }
    ~TestPki() { std::filesystem::remove_all(dir); }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    bool ok = false;
    std::filesystem::path dir;

private:
    static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
    // Makes a key and signing request for the name, then signs it with the test CA, taking the
    // subject alternative names from the extension file written first.
    bool leaf(const std::string& name, const std::string& san) {
        const std::string d = dir.string();
        std::ofstream(d + "/" + name + ".ext") << "subjectAltName=" << san << "\n";
        return run("openssl req" + std::string(" -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ") + "-keyout " + d +
                   "/" + name + ".key -out " + d + "/" + name + ".csr -subj /CN=" + name) &&
               run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
                   "/ca.key -CAcreateserial -days 2 -out " + d + "/" + name + ".pem -extfile " + d + "/" + name + ".ext");
    }
};

TEST(WsPeer, SecureConnectionsVerifyChainAndName) {
    TestPki pki;
    ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
    PeerProcess good(wsServer({"--cert", pki.path("good.pem"), "--key", pki.path("good.key")}));
    REQUIRE_PEER(good);
    PeerProcess wrongName(wsServer({"--cert", pki.path("wrongname.pem"), "--key", pki.path("wrongname.key")}));
    // This peer's certificate names only other.example. REQUIRE_PEER already checked the package
    // for the first peer, so only the port is checked here.
    ASSERT_NE(wrongName.port, 0);

    struct Row { const char* name; const PeerProcess* peer; bool trustCa; bool allowAll; std::string expected; };
    const Row rows[] = {
        {"trusted CA", &good, true, false, "text 6"},
        {"unknown CA", &good, false, false, "fail"},
        {"host name mismatch", &wrongName, true, false, "fail"},
        {"explicit allow-all", &wrongName, false, true, "text 6"},
    };
    for (const auto& row : rows) {
        RecordingClient client(row.peer->url("wss", "/echo"));
        // Rows that trust the CA add its file; the others must fail chain verification unless
        // allow-all is set.
        if (row.trustCa) client.socket->addTrustedCertificateFile(pki.path("ca.pem"));
        client.socket->setAllowsAllCertificates(row.allowAll);
        client.onOpen = [](RecordingClient& c) { c.socket->send(std::string("secure")); };
        client.onMessage = [](RecordingClient& c, const SkelvWebSocketMessage&) { c.socket->close(); };
        client.run();
        if (row.expected == "fail") {
            // A failed verification must be the only event, with no open before it.
            ASSERT_EQ(client.events.size(), 1u) << row.name;
            EXPECT_THAT(client.events[0], HasSubstr("TLS certificate verification failed")) << row.name;
            if (row.peer == &wrongName) {
                EXPECT_THAT(client.events[0], HasSubstr("mismatch")) << row.name;
            }
        } else {
            EXPECT_THAT(client.events, ElementsAre("open", row.expected, "close 0 clean ")) << row.name;
        }
    }
}

// --- skelv-ws-cat, driven as outside tests drive it -------------------------------------------------

std::string runCat(const std::string& args) {
    // The appended echo prints the tool's exit status as a final "exit N" line. Standard error is
    // discarded, so only event lines are compared.
    const std::string command = std::string(SKELV_BINARY_DIR) + "/tools/skelv-ws-cat/skelv-ws-cat " + args + " 2>/dev/null; echo \"exit $?\"";
    std::string out;
    // timeout 30 ends a hung run; if popen itself fails, the result is empty and the comparison
    // fails.
    if (FILE* p = popen(("timeout 30 sh -c '" + command + "'").c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
        pclose(p);
    }
    return out;
}

TEST(WsPeer, WsCatLines) {
    PeerProcess peer(wsServer());
    REQUIRE_PEER(peer);
    const auto url = peer.url("ws", "/echo");
    // The hash line is the SHA-256 of the five-byte echo of "hello", "pong 2" is the two-byte ping
    // payload, and the command asks the peer to close with 1001 and "bye".
    EXPECT_EQ(runCat("--send-text hello --ping pp --send-text cmd:close:1001:bye " + url),
              "open deflate=yes\n"
              "message text 5 2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\n"
              "pong 2\n"
              "close 1001 true bye\n"
              "exit 0\n");
    // With compression refused and a client close, the open line shows deflate=no and the close is
    // clean, with code 0 and no reason.
    EXPECT_EQ(runCat("--no-deflate --close 4000 " + url), "open deflate=no\nclose 0 true \nexit 0\n");
}

}  // namespace
}  // namespace skelv::test
