#pragma once
// The little the service needs of a WebSocket client connection. The daemon
// plugs in an adapter over SkelvWebSocket; tests plug in a fake.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Value.hpp"

namespace skelv {

class ServiceSocket;

/// The request a connection is opened for: "ws://host:port", extra header
/// fields, and the time-out the socket applies to its opening handshake.
struct ServiceURLRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headerFields;
    double timeoutInterval = 60.0;
};

/// Callbacks of a socket, delivered on the main thread. Each names the socket
/// it comes from, so that a receiver can tell a replaced socket from its current one.
class ServiceSocketDelegate {
public:
    virtual ~ServiceSocketDelegate() = default;
    /// The opening handshake completed.
    virtual void didOpen(ServiceSocket& /*socket*/) {}
    /// One complete message; isText is true for a text message.
    virtual void didReceiveMessage(ServiceSocket& /*socket*/, const Data& /*message*/, bool /*isText*/) {}
    /// The handshake or the open connection failed; the socket is finished.
    virtual void didFailWithError(ServiceSocket& /*socket*/, const std::string& /*description*/) {}
    /// The connection closed; the socket is finished.
    virtual void didCloseWithCode(ServiceSocket& /*socket*/, std::int64_t /*code*/,
                                  const std::string& /*reason*/, bool /*wasClean*/) {}
};

/// One client connection. Not yet open when made; every outcome arrives through
/// the delegate, never from inside open, send or close. A connection ends with
/// one failure or one close report. An implementation keeps itself alive while it
/// calls its delegate (the delegate may let go of it during the call), and once
/// destroyed or detached reports nothing more.
class ServiceSocket {
public:
    virtual ~ServiceSocket() = default;
    /// The socket holds the delegate without owning it; null detaches.
    virtual void setDelegate(ServiceSocketDelegate* delegate) = 0;
    /// Starts the opening handshake.
    virtual void open() = 0;
    /// Sends one binary message.
    virtual void send(const Data& data) = 0;
    /// Starts the closing handshake.
    virtual void close() = 0;
};

/// Makes a new, unopened client socket for a request.
using ServiceSocketFactory = std::function<std::shared_ptr<ServiceSocket>(const ServiceURLRequest&)>;

}  // namespace skelv
