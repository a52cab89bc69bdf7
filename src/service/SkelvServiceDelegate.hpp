#pragma once
// Reports of the service connection. Every method is optional (empty default body);
// the service holds its delegate without owning it.

#include <memory>
#include <string>
#include <vector>

#include "core/Alert.hpp"
#include "core/Value.hpp"

namespace skelv {

class SkelvService;
class SkelvMonitorClient;

/// A roster entry; null when a message names a monitor the roster does not hold.
using SkelvMonitorClientRef = std::shared_ptr<SkelvMonitorClient>;

class SkelvServiceDelegate {
public:
    virtual ~SkelvServiceDelegate() = default;

    /// The socket has opened; "login:auth" is sent right after.
    virtual void serviceDidConnect(SkelvService& /*service*/) {}
    /// The socket failed (during the handshake or later).
    virtual void serviceDidFailToConnect(SkelvService& /*service*/) {}
    /// "login:success" arrived.
    virtual void serviceDidAuthenticate(SkelvService& /*service*/) {}
    /// "login:error" arrived; description is the server's text for the user.
    virtual void didFailToAuthenticateWithError(SkelvService& /*service*/,
                                                const std::string& /*description*/) {}
    /// The socket has closed.
    virtual void serviceDidClose(SkelvService& /*service*/) {}

    // Viewer connections: the roster of remote monitors.
    virtual void didRecievedMonitorList(SkelvService& /*service*/,
                                        const std::vector<SkelvMonitorClientRef>& /*monitors*/) {}
    virtual void monitorDidConnect(SkelvService& /*service*/, const SkelvMonitorClientRef& /*monitor*/) {}
    virtual void monitorDidDisconnect(SkelvService& /*service*/, const SkelvMonitorClientRef& /*monitor*/) {}
    /// "records" of "monitor:records", passed on unread.
    virtual void didRecievedRecords(SkelvService& /*service*/, const Value& /*records*/,
                                    const SkelvMonitorClientRef& /*from*/) {}
    /// "record" of a monitor's push, passed on unread.
    virtual void didRecievedData(SkelvService& /*service*/, const Value& /*record*/,
                                 const SkelvMonitorClientRef& /*from*/) {}
    /// An alert whose identifier was not in that monitor's previous push.
    virtual void hasNewAlert(SkelvService& /*service*/, const Alert& /*alert*/,
                             const SkelvMonitorClientRef& /*from*/) {}
};

}  // namespace skelv
