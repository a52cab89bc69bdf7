/*
 * Blocking client of the daemon over the system bus. It holds proxies for the daemon's status
 * object and for the bus driver, plus a local object that only emits Notification signals. Method
 * calls are bounded by the public timeout field. postNotification flushes the connection itself,
 * and watch runs its own poll loop on the calling thread, so the client needs no separate event
 * loop.
 */
#include "ipc/SkelvDaemonClient.hpp"

#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>

#include "ipc/BusNames.hpp"
#include "ipc/ControlChannel.hpp"
#include "ipc/DbusValue.hpp"

namespace skelv {

SkelvDaemonClient::SkelvDaemonClient() : SkelvDaemonClient(sdbus::createSystemBusConnection()) {}

// All three members are built over *connection_, so connection_ must stay declared first.
SkelvDaemonClient::SkelvDaemonClient(std::unique_ptr<sdbus::IConnection> connection)
    : connection_(std::move(connection)),
      daemon_(sdbus::createProxy(*connection_, bus::kServiceName, bus::kObjectPath)),
      bus_(sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus")),
      sender_(sdbus::createObject(*connection_, bus::kControlClientPath)) {}

SkelvDaemonClient::~SkelvDaemonClient() = default;

// This asks the bus driver, not the daemon, so it can be true even while the daemon is not
// answering.
bool SkelvDaemonClient::daemonIsOnBus() {
    bool has = false;
    bus_->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withTimeout(timeout)
        .withArguments(std::string(bus::kServiceName))
        .storeResultsTo(has);
    return has;
}

std::optional<Value> SkelvDaemonClient::objectForKey(const std::string& key) {
    sdbus::Variant v;
    try {
        daemon_->callMethod("ObjectForKey")
            .onInterface(bus::kStatusInterface)
            .withTimeout(timeout)
            .withArguments(key)
            .storeResultsTo(v);
    } catch (const sdbus::Error& e) {
        // Only the no-such-key error becomes nullopt; timeouts and every other error are rethrown.
        if (e.getName() == bus::kNoSuchKeyError) return std::nullopt;
        throw;
    }
    // A variant of an unsupported type gives an engaged optional holding a null Value.
    return fromVariant(v);
}

Dictionary SkelvDaemonClient::getAll() {
    DbusDictionary status;
    daemon_->callMethod("GetAll").onInterface(bus::kStatusInterface).withTimeout(timeout).storeResultsTo(status);
    return std::move(status.value);
}

void SkelvDaemonClient::postNotification(const std::string& name, const Dictionary& userInfo) {
    sender_->emitSignal(bus::kNotificationSignal)
        .onInterface(bus::kNotificationsInterface)
        .withArguments(name, std::string(kSkelvNotificationObject), DbusDictionary{userInfo});
    // Signals are queued; make sure this one is on the wire before the process may exit.
    for (int i = 0; i < 100; ++i) {
        const auto data = connection_->getEventLoopPollData();
        if (!(data.events & POLLOUT)) break;
        pollfd p{data.fd, POLLOUT, 0};
        ::poll(&p, 1, 50);
        // Each round lets the connection write whatever queued data the socket now accepts.
        connection_->processPendingRequest();
    }
}

void SkelvDaemonClient::watch(const std::function<bool()>& onStatusChanged,
                              const std::function<void(bool present)>& onPresence) {
    // go and both callbacks are captured by reference; this is safe because the match slots are
    // locals and are removed when watch returns.
    bool go = true;
    const std::string rule = std::string("type='signal',sender='") + bus::kServiceName + "',interface='" +
                             bus::kNotificationsInterface + "',member='" + bus::kNotificationSignal + "'";
    auto slot = connection_->addMatch(rule, [&](sdbus::Message& message) {
        std::string name, object;
        try {
            message >> name >> object;
        } catch (const sdbus::Error&) {
            return;
        }
        // Once onStatusChanged returns false, further matching signals handled before the loop
        // exits are ignored.
        if (go && name == "Status Changed" && object == kSkelvNotificationObject) go = onStatusChanged();
    });
    const std::string ownerRule = std::string("type='signal',sender='org.freedesktop.DBus',interface='"
                                              "org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                                  bus::kServiceName + "'";
    auto ownerSlot = connection_->addMatch(ownerRule, [&](sdbus::Message& message) {
        std::string name, oldOwner, newOwner;
        try {
            message >> name >> oldOwner >> newOwner;
        } catch (const sdbus::Error&) {
            return;
        }
        // An empty new owner means the daemon left the bus, and a non-empty one means it came
        // back.
        if (onPresence && name == bus::kServiceName) onPresence(!newOwner.empty());
    });
    while (go) {
        // All pending messages are dispatched before the thread blocks in poll.
        if (connection_->processPendingRequest()) continue;
        const auto data = connection_->getEventLoopPollData();
        pollfd p{data.fd, data.events, 0};
        ::poll(&p, 1, data.getPollTimeout());
    }
}

}  // namespace skelv
