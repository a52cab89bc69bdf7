#pragma once
// Fault injection for tests of the socket layer.

namespace skelv {

class SkelvWebSocket;

struct SkelvWebSocketTesting {
    /// Makes the socket's nth write to the network fail (1 = the upgrade request); 0 = never.
    static void failWriteNumber(SkelvWebSocket& socket, int n);
};

}  // namespace skelv
