/*
 * Drives one client connection to the monitoring server. connect asks the factory for a socket,
 * becomes its delegate and opens it; didOpen then sends the stored connection info as
 * "login:auth". Incoming binary messages are size-checked, decoded from a keyed archive and routed
 * by the prefix of their "event" to the login, presence or monitor handler. state_ moves through
 * Connecting, Connected and Disconnecting back to Disconnected, and the monitor roster exists only
 * from a login success until the next failure or close. Callbacks from any socket but socket_ are
 * ignored.
 */
#include "service/SkelvService.hpp"

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/KeyedArchive.hpp"
#include "core/Localization.hpp"
#include "core/Log.hpp"

namespace skelv {
namespace {

// A function-local static gives infoOf a lasting empty dictionary to return by reference.
const Dictionary& emptyDictionary() {
    static const Dictionary empty;
    return empty;
}

/// The "info" of a message; an absent or malformed one reads as empty.
const Dictionary& infoOf(const Dictionary& message) {
    const Value* info = message.find("info");
    return info && info->isDictionary() ? *info->dictionary() : emptyDictionary();
}

// A missing "event" yields an empty view, which matches no prefix in didReceiveMessage, so such a
// message is ignored.
std::string_view eventOf(const Dictionary& message) {
    const Value* event = message.find("event");
    return event ? event->toStringView() : std::string_view();
}

// A missing key gets a reference to a shared null Value, so delegates always have a Value to read.
const Value& entryOrNull(const Dictionary& d, std::string_view key) {
    static const Value null;
    const Value* v = d.find(key);
    return v ? *v : null;
}

}  // namespace

SkelvService::SkelvService(ServiceSocketFactory socketFactory) : socketFactory_(std::move(socketFactory)) {}

// The socket is shared and may outlive the service; detaching it keeps it from reporting to a
// destroyed object.
SkelvService::~SkelvService() {
    if (socket_) socket_->setDelegate(nullptr);
}

// Builds a two-entry envelope, event first, then info, and encodes it; send("login:auth", info)
// produces {"event": "login:auth", "info": info}.
Data SkelvService::archivedMessage(std::string event, Dictionary info) {
    Dictionary envelope;
    envelope.reserve(2);
    envelope.appendUnique("event", std::move(event));
    envelope.appendUnique("info", std::move(info));
    return encodeKeyedArchive(Value(std::move(envelope)));
}

void SkelvService::setSocket(std::shared_ptr<ServiceSocket> socket) {
    // The replaced socket is let go without a close; detaching it keeps its
    // late reports away from the new connection's state.
    if (socket_ && socket_ != socket) socket_->setDelegate(nullptr);
    socket_ = std::move(socket);
    if (socket_) socket_->setDelegate(this);
}

// The socket is replaced before the info is stored, so the new socket's didOpen sends this call's
// info; a previous socket is detached, not closed.
void SkelvService::connect(const ServiceURLRequest& request, Dictionary connectionInfo) {
    setSocket(socketFactory_ ? socketFactory_(request) : nullptr);
    connectionInfo_ = std::move(connectionInfo);
    state_ = SkelvServiceStateConnecting;
    if (socket_) {
        socket_->open();
    } else {
        // No socket could be made for this request: report it as a failed
        // connection so the caller's retry logic runs as for any other failure.
        log::printf(log::Level::Error, "The websocket handshake/connection failed with an error: %s",
                    "no socket for the request");
        state_ = SkelvServiceStateDisconnected;
        monitorBySerial_.reset();
        if (delegate_) delegate_->serviceDidFailToConnect(*this);
    }
}

// The six fields are email, serial, name, password, kind and metadata, in that order, with kind
// fixed to "monitor".
void SkelvService::connectAsMonitorTo(const ServiceURLRequest& request, const std::string& email,
                                      const std::string& password, const std::string& name,
                                      const std::string& serial, const Dictionary& metadata) {
    Dictionary info;
    info.reserve(6);
    info.appendUnique("email", email);
    info.appendUnique("serial", serial);
    info.appendUnique("name", name);
    info.appendUnique("password", password);
    info.appendUnique("kind", "monitor");
    info.appendUnique("metadata", metadata);
    connect(request, std::move(info));
}

void SkelvService::connectAsViewer(const ServiceURLRequest& request, const std::string& email,
                                   const std::string& password) {
    connect(request, Dictionary{{"email", email}, {"password", password}, {"kind", "viewer"}});
}

void SkelvService::connectAsLightViewer(const ServiceURLRequest& request, const std::string& email,
                                        const std::string& password) {
    connect(request, Dictionary{{"email", email}, {"password", password}, {"kind", "lightViewer"}});
}

void SkelvService::disconnect() {
    // With nothing open there is no close to wait for; going to "disconnecting"
    // here would leave the service there for good, and the update tick does
    // nothing in that state.
    if (state_ == SkelvServiceStateDisconnected) return;
    // The state returns to Disconnected only when the socket reports its failure or its close.
    state_ = SkelvServiceStateDisconnecting;
    if (socket_) socket_->close();
}

void SkelvService::pushData(Dictionary snapshot) {
    send("monitor:push", std::move(snapshot));
}

// Without a socket the message is dropped silently; otherwise it goes out whatever the state,
// before or after login.
void SkelvService::send(std::string event, Dictionary info) {
    if (!socket_) return;
    socket_->send(archivedMessage(std::move(event), std::move(info)));
}

void SkelvService::didOpen(ServiceSocket& socket) {
    if (&socket != socket_.get()) return;
    log::notice("The websocket handshake completed and is now open!");
    if (delegate_) delegate_->serviceDidConnect(*this);
    // The delegate may have disconnected or reconnected meanwhile.
    if (&socket != socket_.get()) return;
    log::notice("Sending authenticate information, waiting for server reply...");
    // connectionInfo_ holds the credentials and kind stored by the last connect.
    send("login:auth", connectionInfo_);
}

void SkelvService::dropMessage(const std::string& reason) {
    // The rate limiter writes at most one such warning per interval, one minute by default, and
    // counts the rest.
    droppedMessageLog_.log("Dropped a message from the server: " + reason);
}

void SkelvService::didReceiveMessage(ServiceSocket& socket, const Data& message, bool isText) {
    if (&socket != socket_.get()) return;
    if (isText) {
        dropMessage("a text message, not a keyed archive");
        return;
    }
    // The size is checked before decoding, so an oversized message costs no parsing; the decoder
    // gets the same limit as maxInputBytes.
    if (message.size() > maximumMessageSize_) {
        dropMessage(std::to_string(message.size()) + " bytes, over the limit of " +
                    std::to_string(maximumMessageSize_));
        return;
    }
    std::string error;
    DecodeLimits limits;
    limits.maxInputBytes = maximumMessageSize_;
    std::optional<Value> decoded = decodeKeyedArchive(std::span<const std::uint8_t>(message), &error, limits);
    if (!decoded) {
        dropMessage("not a keyed archive (" + error + ")");
        return;
    }
    if (!decoded->isDictionary()) {
        dropMessage(std::string("the archive holds a ") + Value::typeName(decoded->type()) +
                    ", not a dictionary");
        return;
    }
    const Dictionary& dictionary = *decoded->dictionary();
    std::string_view event = eventOf(dictionary);
    // The prefixes are checked without else, but since none is a prefix of another, an event
    // reaches at most one handler, and an unknown event reaches none.
    if (event.starts_with("login:")) handleLoginMessage(dictionary);
    if (event.starts_with("presence:")) handlePresenceMessage(dictionary);
    if (event.starts_with("monitor:")) handleMonitorEvent(dictionary);
}

void SkelvService::didFailWithError(ServiceSocket& socket, const std::string& description) {
    // A failure takes the service straight to Disconnected and drops the roster, whatever state it
    // was in.
    if (&socket != socket_.get()) return;
    log::printf(log::Level::Error, "The websocket handshake/connection failed with an error: %s",
                description.c_str());
    state_ = SkelvServiceStateDisconnected;
    monitorBySerial_.reset();
    if (delegate_) delegate_->serviceDidFailToConnect(*this);
}

void SkelvService::didCloseWithCode(ServiceSocket& socket, std::int64_t code, const std::string& reason,
                                    bool wasClean) {
    if (&socket != socket_.get()) return;
    log::printf(log::Level::Notice, "The websocket closed with code: %lld, reason: %s, wasClean: %s",
                static_cast<long long>(code), reason.c_str(), wasClean ? "YES" : "NO");
    monitorBySerial_.reset();
    state_ = SkelvServiceStateDisconnected;
    if (delegate_) delegate_->serviceDidClose(*this);
}

void SkelvService::handleLoginMessage(const Dictionary& message) {
    std::string_view event = eventOf(message);
    if (event == "login:error") {
        // An answer to a login that is no longer pending (after a disconnect, or a
        // repeated answer) must not revive the connection's state.
        if (state_ != SkelvServiceStateConnecting && state_ != SkelvServiceStateConnected) return;
        log::notice("Login failed!");
        // Closing here leads to a later close or failure report from the socket, which the
        // delegate hears as well.
        if (socket_) socket_->close();
        state_ = SkelvServiceStateDisconnected;
        const Value* description = infoOf(message).find("description");
        std::string text = description && description->isString()
                               ? *description->string()
                               : SkelvLocalizedString(kGenericLoginErrorText);
        if (delegate_) delegate_->didFailToAuthenticateWithError(*this, text);
    } else if (event == "login:success") {
        // Only a pending login succeeds; a repeated success or one after a disconnect is ignored,
        // so the roster is not reset.
        if (state_ != SkelvServiceStateConnecting) return;
        log::notice("Login succeed!");
        state_ = SkelvServiceStateConnected;
        monitorBySerial_.emplace();
        if (delegate_) delegate_->serviceDidAuthenticate(*this);
    }
}

SkelvMonitorClientRef SkelvService::lookUpMonitor(const Value* serial) const {
    if (!monitorBySerial_ || !serial || !serial->isString()) return nullptr;
    auto it = monitorBySerial_->find(*serial->string());
    return it == monitorBySerial_->end() ? nullptr : it->second;
}

void SkelvService::handlePresenceMessage(const Dictionary& message) {
    std::string_view event = eventOf(message);
    const Dictionary& info = infoOf(message);
    if (event == "presence:monitor_join") {
        SkelvMonitorClientRef client = lookUpMonitor(info.find("serial"));
        if (client) {
            // A known monitor keeps its client object, so references the delegate holds stay
            // current; its info is replaced field by field.
            client->updateInfoFromDictionnary(info);
        } else {
            client = std::make_shared<SkelvMonitorClient>(SkelvMonitorClient::initFromDictionnary(info));
            // Before login the roster is absent, so the new client is reported but not kept.
            if (monitorBySerial_) (*monitorBySerial_)[client->serial()] = client;
        }
        client->setIsConnected(true);
        client->setIsInitialized(false);
        if (delegate_) delegate_->monitorDidConnect(*this, client);
    } else if (event == "presence:monitor_leave") {
        SkelvMonitorClientRef client = lookUpMonitor(info.find("serial"));
        if (client) {
            client->setIsConnected(false);
            client->setIsInitialized(false);
        }
        // The delegate is told even when the serial is unknown, with a null client.
        if (delegate_) delegate_->monitorDidDisconnect(*this, client);
    } else if (event == "presence:monitor_list") {
        // Each valid entry becomes a new client that replaces any roster entry with the same
        // serial; monitors missing from the list stay in the roster.
        std::vector<SkelvMonitorClientRef> list;
        const Value* monitors = info.find("monitors");
        if (monitors && monitors->isArray()) {
            list.reserve(monitors->array()->size());
            for (const Value& entry : *monitors->array()) {
                if (!entry.isDictionary()) continue;
                auto client = std::make_shared<SkelvMonitorClient>(
                    SkelvMonitorClient::initFromDictionnary(*entry.dictionary()));
                client->setIsConnected(true);
                client->setIsInitialized(false);
                list.push_back(client);
                if (monitorBySerial_) (*monitorBySerial_)[client->serial()] = client;
                // Each monitor is reported on its own before the whole list is reported once at
                // the end.
                if (delegate_) delegate_->monitorDidConnect(*this, client);
            }
        }
        if (delegate_) delegate_->didRecievedMonitorList(*this, list);
    }
}

void SkelvService::handleMonitorEvent(const Dictionary& message) {
    std::string_view event = eventOf(message);
    const Dictionary& info = infoOf(message);
    if (event == "monitor:push") {
        SkelvMonitorClientRef client = lookUpMonitor(info.find("serial"));
        // Alerts are collected through insertAlert, so an identifier repeated within one push
        // keeps its first position with the later alert's contents.
        SkelvMonitorClient::AlertMap alerts;
        const Value* list = info.find("alerts");
        if (list && list->isArray()) {
            for (const Value& entry : *list->array()) {
                if (!entry.isDictionary()) continue;
                if (std::optional<Alert> alert = Alert::initWithDictionnary(*entry.dictionary()))
                    SkelvMonitorClient::insertAlert(alerts, std::move(*alert));
            }
        }
        SkelvMonitorClient::AlertMap previous;
        if (client) {
            // The previous alerts are copied before setAlerts replaces them, because the
            // comparison below needs them.
            previous = client->alerts();
            client->setAlerts(alerts);
        }
        // An alert is new when its identifier is absent from the previous push. For an unknown
        // client, previous stays empty and every alert counts as new. For example, previous {a, b}
        // and push {b, c} report only c.
        for (const Alert& alert : alerts) {
            bool known = false;
            for (const Alert& old : previous) known = known || old.alertID() == alert.alertID();
            if (!known && delegate_) delegate_->hasNewAlert(*this, alert, client);
        }
        if (delegate_) delegate_->didRecievedData(*this, entryOrNull(info, "record"), client);
    } else if (event == "monitor:records") {
        SkelvMonitorClientRef client = lookUpMonitor(info.find("monitor"));
        if (client) client->setIsInitialized(true);
        if (delegate_) delegate_->didRecievedRecords(*this, entryOrNull(info, "records"), client);
    }
}

}  // namespace skelv
