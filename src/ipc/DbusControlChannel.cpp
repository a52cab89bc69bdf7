/*
 * Serves the daemon's status as D-Bus methods on one object, sends and receives Notification
 * signals, and listens for logind's PrepareForSleep. The constructor builds the object and a
 * BusEventLoop over the owned connection. publishStatus then registers the methods and the signal
 * and claims the service name. Match callbacks and method handlers reach the stored std::function
 * members through a captured this. Each public method ends by calling loop_->wake() after touching
 * the connection.
 */
#include "ipc/DbusControlChannel.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include "core/Log.hpp"
#include "ipc/BusNames.hpp"
#include "ipc/DbusValue.hpp"

namespace skelv {

// Both object_ and loop_ dereference connection_. Member initializers run in declaration order, so
// connection_ must stay declared first in the header.
DbusControlChannel::DbusControlChannel(asio::io_context& context, std::unique_ptr<sdbus::IConnection> connection,
                                       std::function<void()> onDisconnected)
    : connection_(std::move(connection)),
      object_(sdbus::createObject(*connection_, bus::kObjectPath)),
      loop_(std::make_unique<BusEventLoop>(context, *connection_, std::move(onDisconnected))) {}

DbusControlChannel::~DbusControlChannel() {
    // The object and the loop both use the connection, so they are released here. The connection,
    // as the first member, is destroyed last.
    object_.reset();
    loop_.reset();
}

void DbusControlChannel::publishStatus(StatusSource status) {
    status_ = std::move(status);
    object_->registerMethod("ObjectForKey")
        .onInterface(bus::kStatusInterface)
        .withInputParamNames("key")
        .withOutputParamNames("value")
        .implementedAs([this](const std::string& key) -> sdbus::Variant {
            // status_ is called on every request, so each reply reflects the status at that
            // moment.
            const Value* v = status_().find(key);
            // A null value is reported as a missing key, which matches the way null entries are
            // dropped from a{sv} dictionaries.
            if (!v || v->isNull()) throw sdbus::Error(bus::kNoSuchKeyError, "no status value under \"" + key + "\"");
            return toVariant(*v);
        });
    object_->registerMethod("GetAll")
        .onInterface(bus::kStatusInterface)
        .withOutputParamNames("status")
        .implementedAs([this]() { return DbusDictionary{status_()}; });
    object_->registerSignal(bus::kNotificationSignal)
        .onInterface(bus::kNotificationsInterface)
        .withParameters<std::string, std::string, DbusDictionary>({"name", "object", "userInfo"});
    // Registration is closed before the name is requested, so a client that sees the name already
    // finds both methods.
    object_->finishRegistration();
    connection_->requestName(bus::kServiceName);
    loop_->wake();
}

void DbusControlChannel::observeNotifications(NotificationHandler handler) {
    handler_ = std::move(handler);
    // A repeat call only replaces the handler and adds no duplicate match rule.
    if (matching_) return;
    matching_ = true;
    const std::string rule = std::string("type='signal',interface='") + bus::kNotificationsInterface +
                             "',member='" + bus::kNotificationSignal + "'";
    // With floating_slot the match lives as long as the connection, and the lambda's captured this
    // must stay valid for that time.
    connection_->addMatch(rule, [this](sdbus::Message& message) { didReceiveSignal(message); },
                          sdbus::floating_slot);
    loop_->wake();
}

void DbusControlChannel::didReceiveSignal(sdbus::Message& message) {
    std::string name;
    std::string object;
    DbusDictionary userInfo;
    try {
        message >> name >> object >> userInfo;
    } catch (const sdbus::Error& e) {
        log::printf(log::Level::Warning, "ignoring a Notification signal from %s that is not (s, s, a{sv}): %s",
                    message.getSender().c_str(), e.getMessage().c_str());
        return;
    }
    // A read that fails without throwing leaves the message in a failed state, which is tested
    // here.
    if (!message) {
        log::printf(log::Level::Warning, "ignoring an incomplete Notification signal from %s",
                    message.getSender().c_str());
        return;
    }
    // Signals on the same interface whose object is not kSkelvNotificationObject are dropped
    // without a log line.
    if (object != kSkelvNotificationObject || !handler_) return;
    // Handler exceptions are logged here rather than left to unwind into the bus dispatch.
    try {
        handler_(name, userInfo.value);
    } catch (const std::exception& e) {
        log::printf(log::Level::Error, "handling \"%s\" failed: %s", name.c_str(), e.what());
    }
}

void DbusControlChannel::postNotification(const std::string& name, const Dictionary& userInfo) {
    try {
        // Emit failures are logged and not rethrown, so a caller cannot tell that a post was lost.
        object_->emitSignal(bus::kNotificationSignal)
            .onInterface(bus::kNotificationsInterface)
            .withArguments(name, std::string(kSkelvNotificationObject), DbusDictionary{userInfo});
    } catch (const sdbus::Error& e) {
        log::printf(log::Level::Error, "cannot post \"%s\": %s", name.c_str(), e.getMessage().c_str());
    }
    loop_->wake();
}

}  // namespace skelv

namespace skelv {

void DbusControlChannel::observeSleepAndWake(std::function<void(bool)> handler) {
    sleepHandler_ = std::move(handler);
    // Like matching_, this flag keeps a second call from adding a second PrepareForSleep match.
    if (matchingSleep_) return;
    matchingSleep_ = true;
    const std::string rule =
        "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
        "interface='org.freedesktop.login1.Manager',member='PrepareForSleep'";
    connection_->addMatch(
        rule,
        [this](sdbus::Message& message) {
            bool willSleep = false;
            try {
                message >> willSleep;
            } catch (const sdbus::Error& e) {
                log::printf(log::Level::Warning, "ignoring a PrepareForSleep signal without a boolean: %s",
                            e.getMessage().c_str());
                return;
            }
            // logind sends true before sleeping and false after resuming. A truncated message is
            // ignored.
            if (message && sleepHandler_) sleepHandler_(willSleep);
        },
        sdbus::floating_slot);
    loop_->wake();
}

}  // namespace skelv
