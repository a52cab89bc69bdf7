#pragma once
// The service's socket over SkelvWebSocket.

#include <memory>

#include "service/ServiceSocket.hpp"
#include "websocket/SkelvWebSocket.hpp"

namespace skelv {

class WebSocketServiceSocket final : public ServiceSocket,
                                     public SkelvWebSocketDelegate,
                                     public std::enable_shared_from_this<WebSocketServiceSocket> {
public:
    /// A new, unopened client socket for request.
    static std::shared_ptr<WebSocketServiceSocket> make(const ServiceURLRequest& request);
    /// The factory SkelvService is given in the daemon.
    static ServiceSocketFactory factory();

    ~WebSocketServiceSocket() override;

    void setDelegate(ServiceSocketDelegate* delegate) override { delegate_ = delegate; }
    void open() override { socket_->open(); }
    void send(const Data& data) override { socket_->send(data); }
    void close() override { socket_->close(); }

    SkelvWebSocket& webSocket() { return *socket_; }

    // The web socket holds this object weakly, so a socket the service has let go
    // of reports nothing; during a report the web socket keeps this object alive.
    void didOpen(SkelvWebSocket& socket) override;
    void didReceiveMessage(SkelvWebSocket& socket, const SkelvWebSocketMessage& message) override;
    void didFailWithError(SkelvWebSocket& socket, const SkelvWebSocketError& error) override;
    void didCloseWithCode(SkelvWebSocket& socket, std::int64_t code, const std::optional<std::string>& reason,
                          bool wasClean) override;

private:
    explicit WebSocketServiceSocket(std::shared_ptr<SkelvWebSocket> socket) : socket_(std::move(socket)) {}

    std::shared_ptr<SkelvWebSocket> socket_;
    ServiceSocketDelegate* delegate_ = nullptr;
};

}  // namespace skelv
