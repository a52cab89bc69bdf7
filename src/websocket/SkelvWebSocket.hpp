#pragma once
// WebSocket client connection (RFC 6455, permessage-deflate of RFC 7692) over TCP
// or TLS. All I/O and state changes happen on the shared network thread; the
// delegate is called on the delegate queue (the main io_context unless set).
//
//   // Once, in main():  skelv::SkelvWebSocket::setMainContext(mainContext);
//   auto socket = skelv::SkelvWebSocket::clientSocketWithRequest(
//       {"wss://server.example:9000/", {{"Sec-WebSocket-Protocol", "chat"}}, /*timeout*/ 30});
//   socket->setDelegate(myDelegate);           // weak; callbacks on the main io_context
//   socket->open();
//   ...  in didOpen():  socket.send(skelv::Data{...});
//   ...  later:         socket->close();       // one didCloseWithCode() or didFailWithError()
//
// Every connection ends with exactly one of didFailWithError() or didCloseWithCode().
// A socket is used for one connection; reconnecting takes a new socket.

#include <asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "websocket/SkelvWebSocketError.hpp"
#include "websocket/SkelvWebSocketMessage.hpp"
#include "websocket/SkelvWebSocketRequest.hpp"

namespace skelv {

class SkelvWebSocket;

/// Optional callbacks, all on the socket's delegate queue.
class SkelvWebSocketDelegate {
public:
    virtual ~SkelvWebSocketDelegate() = default;
    virtual void didOpen(SkelvWebSocket& /*socket*/) {}
    virtual void didReceiveMessage(SkelvWebSocket& /*socket*/, const SkelvWebSocketMessage& /*message*/) {}
    /// The connection failed; no close callback follows.
    virtual void didFailWithError(SkelvWebSocket& /*socket*/, const SkelvWebSocketError& /*error*/) {}
    virtual void didCloseWithCode(SkelvWebSocket& /*socket*/, std::int64_t /*code*/,
                                  const std::optional<std::string>& /*reason*/, bool /*wasClean*/) {}
    virtual void didReceivePong(SkelvWebSocket& /*socket*/, const Data& /*payload*/) {}
};

class SkelvWebSocket : public std::enable_shared_from_this<SkelvWebSocket> {
public:
    enum ReadyState : std::int64_t { Connecting = 0, Open = 1, Closing = 2, Closed = 3 };

    static std::shared_ptr<SkelvWebSocket> clientSocketWithRequest(SkelvWebSocketRequest request);
    ~SkelvWebSocket();
    SkelvWebSocket(const SkelvWebSocket&) = delete;
    SkelvWebSocket& operator=(const SkelvWebSocket&) = delete;

    /// The context delegate callbacks go to when a socket has no delegate queue of its own.
    static asio::io_context& mainContext();
    /// Call once at start-up, before creating sockets; the context must outlive them.
    static void setMainContext(asio::io_context& context);
    /// The network thread's context.
    static asio::io_context& runLoop();

    void setDelegate(std::weak_ptr<SkelvWebSocketDelegate> delegate);
    /// For a delegate that outlives the socket.
    void setDelegate(SkelvWebSocketDelegate* delegate);
    void setDelegateQueue(asio::io_context& context);

    // Settings; only before open().
    void setMaxMessageLength(std::uint64_t bytes);         // default 16 MiB
    void setPerMessageDeflateEnabled(bool enabled);        // default on
    void addTrustedCertificateFile(std::string pemPath);   // a CA trusted besides the system store
    /// INSECURE, for debugging only: accepts any certificate and host name on wss.
    void setAllowsAllCertificates(bool allow);

    void open();
    void send(std::string text);
    void send(Data data);
    /// The handler, if any, receives the payload of the next pong.
    void ping(Data payload, std::function<void(const Data&)> handler = {});
    void close();
    /// reason at most 123 UTF-8 bytes.
    void closeWithCode(std::int64_t code, std::optional<std::string> reason);

    ReadyState readyState() const;
    /// Subprotocol and compression as negotiated; meaningful from didOpen() on.
    std::optional<std::string> protocol() const;
    bool perMessageDeflateNegotiated() const;
    const SkelvWebSocketRequest& request() const;

    class Impl;

private:
    friend struct SkelvWebSocketTesting;
    explicit SkelvWebSocket(SkelvWebSocketRequest request);
    std::shared_ptr<Impl> _impl;
};

}  // namespace skelv
