#pragma once
// Client side of the monitoring server's protocol: one WebSocket connection at a
// time, login, snapshot push, and for viewer connections the roster of remote
// monitors. Every message either way is {"event", "info"} as a keyed archive in
// one binary message. Main thread only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/Value.hpp"
#include "service/RateLimitedLog.hpp"
#include "service/ServiceSocket.hpp"
#include "service/SkelvMonitorClient.hpp"
#include "service/SkelvServiceDelegate.hpp"

namespace skelv {

enum SkelvServiceState : std::int64_t {
    SkelvServiceStateDisconnected = 0,
    SkelvServiceStateConnecting = 1,
    SkelvServiceStateConnected = 2,
    SkelvServiceStateDisconnecting = 3,
};

class SkelvService final : public ServiceSocketDelegate {
public:
    using MonitorRoster = std::map<std::string, SkelvMonitorClientRef>;

    /// Messages larger than this are dropped unread.
    static constexpr std::size_t kDefaultMaximumMessageSize = 16 * 1024 * 1024;
    /// Text of "login:error" when the server gives no description.
    static constexpr const char* kGenericLoginErrorText = "The server refused the login";

    /// socketFactory makes one new socket per connect.
    explicit SkelvService(ServiceSocketFactory socketFactory);
    ~SkelvService() override;
    SkelvService(const SkelvService&) = delete;
    SkelvService& operator=(const SkelvService&) = delete;

    void connectAsMonitorTo(const ServiceURLRequest& request, const std::string& email,
                            const std::string& password, const std::string& name, const std::string& serial,
                            const Dictionary& metadata);
    void connectAsViewer(const ServiceURLRequest& request, const std::string& email,
                         const std::string& password);
    void connectAsLightViewer(const ServiceURLRequest& request, const std::string& email,
                              const std::string& password);
    void disconnect();
    /// Sends the snapshot as "monitor:push", whatever the state.
    void pushData(Dictionary snapshot);

    std::int64_t state() const { return state_; }
    SkelvServiceDelegate* delegate() const { return delegate_; }
    /// Not owned; must outlive the service or be reset first.
    void setDelegate(SkelvServiceDelegate* delegate) { delegate_ = delegate; }
    const std::shared_ptr<ServiceSocket>& socket() const { return socket_; }
    void setSocket(std::shared_ptr<ServiceSocket> socket);
    const Dictionary& connectionInfo() const { return connectionInfo_; }
    /// The roster while logged in; null before login and after the socket fails or closes.
    const MonitorRoster* monitorBySerial() const { return monitorBySerial_ ? &*monitorBySerial_ : nullptr; }

    std::size_t maximumMessageSize() const { return maximumMessageSize_; }
    void setMaximumMessageSize(std::size_t bytes) { maximumMessageSize_ = bytes; }

    /// The bytes of one message {"event": event, "info": info}.
    static Data archivedMessage(std::string event, Dictionary info);

    // Socket callbacks. Those of a socket other than the current one (replaced by a
    // later connect) are ignored: the service's state belongs to its current socket.
    void didOpen(ServiceSocket& socket) override;
    void didReceiveMessage(ServiceSocket& socket, const Data& message, bool isText) override;
    void didFailWithError(ServiceSocket& socket, const std::string& description) override;
    void didCloseWithCode(ServiceSocket& socket, std::int64_t code, const std::string& reason,
                          bool wasClean) override;

    void handleLoginMessage(const Dictionary& message);
    void handlePresenceMessage(const Dictionary& message);
    void handleMonitorEvent(const Dictionary& message);

private:
    void connect(const ServiceURLRequest& request, Dictionary connectionInfo);
    void send(std::string event, Dictionary info);
    void dropMessage(const std::string& reason);
    SkelvMonitorClientRef lookUpMonitor(const Value* serial) const;

    ServiceSocketFactory socketFactory_;
    Dictionary connectionInfo_;
    std::optional<MonitorRoster> monitorBySerial_;
    SkelvServiceDelegate* delegate_ = nullptr;
    std::shared_ptr<ServiceSocket> socket_;
    std::int64_t state_ = SkelvServiceStateDisconnected;
    std::size_t maximumMessageSize_ = kDefaultMaximumMessageSize;
    RateLimitedLog droppedMessageLog_;
};

}  // namespace skelv
