// Integration: the client against Debian's python3-websockets (tests/peers/websockets_peer.py), a
// second deflate implementation, which narrows both windows to 12 bits. The situations real servers
// do not produce (handshake and frame faults, the conformance table) are played by
// tests/peers/rawpeer.py under tests/integration/websocket/run_peer_tests.py.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "PeerSupport.hpp"

namespace skelv::test {
namespace {

const std::string kPython = "/usr/bin/python3";  // Debian's packages are seen by this one only

bool pythonHas(const std::string& module) {
    return std::system((kPython + " -c 'import " + module + "' >/dev/null 2>&1").c_str()) == 0;
}

TEST(PythonWebsocketsPeer, EchoWithItsNarrowedWindows) {
    if (!pythonHas("websockets")) GTEST_SKIP() << "python3-websockets is not installed";
    PeerProcess peer({kPython, peersDir() + "/websockets_peer.py", "--lifetime", "600"});
    ASSERT_NE(peer.port, 0);
    std::vector<std::string> sent;
    for (std::size_t n : {0u, 1u, 125u, 4096u, 65536u, 300000u}) {
        std::string s(n, ' ');
        for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * i) % 26);
        sent.push_back(s);
    }
    // The peer closes after echoing this many messages.
    const std::size_t count = sent.size() + 1;
    RecordingClient client(peer.url("ws", "/echo?n=" + std::to_string(count)));
    client.onOpen = [&](RecordingClient& c) {
        EXPECT_TRUE(c.socket->perMessageDeflateNegotiated());
        for (const auto& s : sent) c.socket->send(s);
        c.socket->send(Data(5000, 9));
    };
    client.run();
    ASSERT_EQ(client.messages.size(), count) << ::testing::PrintToString(client.events);
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(client.messages[i].text(), sent[i]) << i;
    EXPECT_EQ(client.messages.back().data, Data(5000, 9));
    EXPECT_EQ(client.events.back(), "close 1000 clean echoed " + std::to_string(count));
}

}  // namespace
}  // namespace skelv::test
