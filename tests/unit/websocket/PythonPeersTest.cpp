// Integration: the client against Debian's python3-websockets (tests/peers/websockets_peer.py), a
// second deflate implementation, which narrows both windows to 12 bits, and a scripted
// python3-autobahn server (tests/peers/autobahn_server.py) replaying the usual conformance
// situations through the library with our client in echo mode. The situations real servers
// do not produce (handshake and frame faults, the conformance table) are played by
// tests/peers/rawpeer.py under tests/integration/websocket/run_peer_tests.py.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "PeerSupport.hpp"

namespace skelv::test {
namespace {

const std::string kPython = "/usr/bin/python3";  // Debian's packages are seen by this one only

// Imports the module in the interpreter through the shell; exit status 0 means importable, and
// anything else, including a missing interpreter, makes the caller skip.
bool pythonHas(const std::string& module) {
    return std::system((kPython + " -c 'import " + module + "' >/dev/null 2>&1").c_str()) == 0;
}

// Builds the argv for a script in the peers directory, followed by its arguments.
std::vector<std::string> python(const std::string& script, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {kPython, peersDir() + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

/// Echoes every message back with its type.
void echo(RecordingClient& client) {
    // Sends each received message straight back with the same type, text as text and binary as
    // binary.
    client.onMessage = [](RecordingClient& c, const SkelvWebSocketMessage& m) {
        if (m.isText) {
            c.socket->send(m.text());
        } else {
            c.socket->send(m.data);
        }
    };
}

TEST(PythonWebsocketsPeer, EchoWithItsNarrowedWindows) {
    if (!pythonHas("websockets")) GTEST_SKIP() << "python3-websockets is not installed";
    PeerProcess peer({kPython, peersDir() + "/websockets_peer.py", "--lifetime", "600"});
    ASSERT_NE(peer.port, 0);
    std::vector<std::string> sent;
    // Sizes cross each length form: 125 is the largest one-byte length, 4096 takes the 16-bit
    // form, 65536 and 300000 need the 64-bit form, and 0 is empty.
    for (std::size_t n : {0u, 1u, 125u, 4096u, 65536u, 300000u}) {
        std::string s(n, ' ');
        // Letters follow (i*i) mod 26, so positions 0 to 4 read a, b, e, j, q: varied text that
        // still repeats enough to compress.
        for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * i) % 26);
        sent.push_back(s);
    }
    // The peer closes after echoing this many messages.
    const std::size_t count = sent.size() + 1;
    RecordingClient client(peer.url("ws", "/echo?n=" + std::to_string(count)));
    // Everything is sent from the open callback, after the handshake has settled the negotiation
    // being checked.
    client.onOpen = [&](RecordingClient& c) {
        EXPECT_TRUE(c.socket->perMessageDeflateNegotiated());
        for (const auto& s : sent) c.socket->send(s);
        c.socket->send(Data(5000, 9));
    };
    client.run();
    // Prints all events on failure, so a missing echo or an early close is visible.
    ASSERT_EQ(client.messages.size(), count) << ::testing::PrintToString(client.events);
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(client.messages[i].text(), sent[i]) << i;
    EXPECT_EQ(client.messages.back().data, Data(5000, 9));
    // The peer's close reason carries the echoed count, "echoed 7" here.
    EXPECT_EQ(client.events.back(), "close 1000 clean echoed " + std::to_string(count));
}

// One row per connection. expected is formatted as RecordingClient writes events: close code,
// clean flag and reason, or fail code and description.
struct ConformanceRow {
    const char* mode;  // the server's permessage-deflate answer
    const char* situation;
    std::string expected;  // the last event
};

TEST(AutobahnScriptedPeer, ConformanceSituations) {
    if (!pythonHas("autobahn")) GTEST_SKIP() << "python3-autobahn is not installed";
    const std::string ok = "close 1000 clean ok";
    const ConformanceRow rows[] = {
        // framing
        {"off", "text-sizes", ok},
        {"off", "binary-sizes", ok},
        {"off", "chopped", ok},
        // pings and pongs
        {"off", "ping-sizes", ok},
        {"off", "ping-126", "close 1002 clean Control frames payload must < 126"},
        {"off", "ping-not-final", "close 1002 clean Control frames must be final"},
        {"off", "unsolicited-pong", ok},
        // reserved bits and opcodes
        {"off", "rsv1-without-deflate", "close 1002 clean Data frames must only use rsv1 bit if permessage-deflate extension is on"},
        {"off", "rsv2", "close 1002 clean Data frames must never use rsv2 or rsv3 bits"},
        {"off", "rsv3-on-ping", "close 1002 clean Control frames must not use reserved bits"},
        {"off", "opcode-3", "close 1002 clean Invalid opcode"},
        {"off", "opcode-11", "close 1002 clean Invalid opcode"},
        // fragmentation
        {"off", "ping-between-fragments", ok},
        {"off", "orphan-continuation", "close 1002 clean Data continuation frames must follow an initial data frame"},
        {"off", "new-message-inside-message",
         "close 1002 clean Data frames must not follow an initial data frame unless continuations"},
        // UTF-8
        {"off", "utf8-split-in-code-points", ok},
        {"off", "utf8-invalid", "fail 1007 Invalid UTF-8"},
        {"off", "utf8-invalid-in-fragment", "fail 1007 Invalid UTF-8"},
        {"off", "utf8-overlong", "fail 1007 Invalid UTF-8"},
        {"off", "utf8-surrogate", "fail 1007 Invalid UTF-8"},
        // close handling
        {"off", "close-empty", "close 1005 clean "},
        {"off", "close-one-byte", "close 1002 clean Invalid close payload"},
        {"off", "close-123-byte-reason", "close 3000 clean " + std::string(123, 'r')},
        {"off", "close-code-4999", "close 4999 clean "},
        {"off", "close-code-1004", "close 1002 clean Invalid close code"},
        {"off", "close-code-1006", "close 1002 clean Invalid close code"},
        {"off", "close-code-5000", "close 1002 clean Invalid close code"},
        {"off", "close-invalid-reason", "close 1002 clean Invalid close reason; must be UTF-8"},
        // limits
        {"off", "message-16mib", ok},
        {"off", "message-over-16mib", "close 1009 clean Message too big"},
        {"off", "many-small-fragments", ok},
        // permessage-deflate payloads and parameters
        {"default", "deflate-messages", ok},
        {"default", "message-16mib", ok},
        {"default", "utf8-invalid", "fail 1007 Invalid UTF-8"},
        {"client-no-context", "deflate-messages", ok},  // also the server adding it unasked
        {"client-bits-9", "deflate-messages", ok},
        {"client-bits-15", "deflate-messages", ok},
    };
    // One server per deflate mode, started at the first row using that mode and reused by later
    // rows; all are stopped when the map is destroyed.
    std::map<std::string, std::unique_ptr<PeerProcess>> servers;
    for (const auto& row : rows) {
        auto& server = servers[row.mode];
        if (!server) server = std::make_unique<PeerProcess>(python("autobahn_server.py", {"--pmd", row.mode}));
        // A server that never reported its port ends the whole test.
        ASSERT_NE(server->port, 0) << row.mode;
        // The situation name becomes the request path; each row gets a fresh client and
        // connection.
        RecordingClient client(server->url("ws", std::string("/") + row.situation));
        echo(client);
        // Each row gets 60 seconds instead of the default 20.
        client.run(std::chrono::seconds(60));
        ASSERT_FALSE(client.events.empty());
        EXPECT_EQ(client.events.back(), row.expected) << row.mode << " " << row.situation;
        // Any mode other than off must leave permessage-deflate negotiated, and off must leave it
        // off.
        EXPECT_EQ(client.socket->perMessageDeflateNegotiated(), std::string(row.mode) != "off") << row.situation;
        // Exactly one close or fail per connection; a second would mean the socket reported its
        // end twice.
        EXPECT_EQ(client.terminalEvents, 1) << row.situation;
    }
}

}  // namespace
}  // namespace skelv::test
