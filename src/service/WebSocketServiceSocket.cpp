/*
 * Adapts a SkelvWebSocket to the service's ServiceSocket interface. make builds the web socket
 * from the service request, wraps it, and registers the wrapper as its delegate through a weak
 * reference. factory hands make to the service as its creation function. open, send and close pass
 * straight through. Each web-socket callback is forwarded to the service delegate with this
 * wrapper as sender, and is dropped when no service delegate is set.
 */
#include "service/WebSocketServiceSocket.hpp"

namespace skelv {

std::shared_ptr<WebSocketServiceSocket> WebSocketServiceSocket::make(const ServiceURLRequest& request) {
    auto socket = SkelvWebSocket::clientSocketWithRequest(
        SkelvWebSocketRequest{request.url, request.headerFields, request.timeoutInterval});
    // A null web socket is passed on, so callers of make and of the factory must handle nullptr.
    if (!socket) return nullptr;
    // The constructor is private, so make_shared can't be used. The shared_ptr must exist before
    // the next line, because a weak_ptr can only be formed from it.
    std::shared_ptr<WebSocketServiceSocket> adapter(new WebSocketServiceSocket(std::move(socket)));
    adapter->socket_->setDelegate(std::weak_ptr<SkelvWebSocketDelegate>(adapter));
    return adapter;
}

ServiceSocketFactory WebSocketServiceSocket::factory() {
    return [](const ServiceURLRequest& request) -> std::shared_ptr<ServiceSocket> { return make(request); };
}

WebSocketServiceSocket::~WebSocketServiceSocket() {
    // Let go without a close, as the service does with a replaced socket; an open
    // connection is torn down by the web socket's own destruction.
    socket_->setDelegate(std::weak_ptr<SkelvWebSocketDelegate>());
}

void WebSocketServiceSocket::didOpen(SkelvWebSocket&) {
    if (delegate_) delegate_->didOpen(*this);
}

void WebSocketServiceSocket::didReceiveMessage(SkelvWebSocket&, const SkelvWebSocketMessage& message) {
    if (delegate_) delegate_->didReceiveMessage(*this, message.data, message.isText);
}

void WebSocketServiceSocket::didFailWithError(SkelvWebSocket&, const SkelvWebSocketError& error) {
    if (!delegate_) return;
    // The error is flattened to one string. For example, domain D, code 5 and description x give:
    // Error Domain=D Code=5 "x".
    delegate_->didFailWithError(*this, "Error Domain=" + error.domain +
                                           " Code=" + std::to_string(error.code) + " \"" +
                                           error.localizedDescription + "\"");
}

void WebSocketServiceSocket::didCloseWithCode(SkelvWebSocket&, std::int64_t code,
                                              const std::optional<std::string>& reason, bool wasClean) {
    // A missing reason reaches the service as the text "(null)", not as an empty value.
    if (delegate_) delegate_->didCloseWithCode(*this, code, reason.value_or("(null)"), wasClean);
}

}  // namespace skelv
