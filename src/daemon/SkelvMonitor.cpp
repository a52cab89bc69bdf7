/*
 * Runs the daemon's controller: it loads nine typed settings from a PreferencesStore, publishes a
 * status dictionary through the control channel, and on each RepeatingTimer tick connects the
 * SkelvService when it is disconnected or pushes a collected snapshot when it is connected. Start,
 * Stop and Update Settings notifications and sleep/wake events drive start and stop, while the
 * service's delegate callbacks record errors and republish status. Every setting is read, checked,
 * stored and mirrored through one table of member pointers, so the table's row order is also the
 * store order. With useCloudService set, each connection attempt first asks the account check,
 * through fetch_, which relay and version to use.
 */
#include "daemon/SkelvMonitor.hpp"

#include <array>
#include <cctype>

#include "core/Localization.hpp"
#include "core/Log.hpp"
#include "monitors/Snapshot.hpp"

namespace skelv {

namespace {

enum class Accepts { Number, String, Boolean };

// One row per setting: the store key, the member holding it, the one Value kind accepted from the
// store or a control message, and the fallback.
struct Setting {
    const char* key;
    Value SkelvMonitor::*field;
    Accepts accepts;
    Value defaultValue;  // "name" defaults to the model identifier instead
};

// The nine settings in store order. "alreadyLaunch" comes last: only the daemon changes it.
const std::array<Setting, 9>& settings() {
    static const std::array<Setting, 9> table{{
        {"useCloudService", &SkelvMonitor::useCloudService, Accepts::Number, false},
        {"serverAddress", &SkelvMonitor::serverAddress, Accepts::String, "Server IP address"},
        {"serverPort", &SkelvMonitor::serverPort, Accepts::Number, 9001},
        {"email", &SkelvMonitor::email, Accepts::String, "Your email"},
        {"password", &SkelvMonitor::password, Accepts::String, ""},
        {"name", &SkelvMonitor::name, Accepts::String, "Unknown Model"},
        {"startAtLaunch", &SkelvMonitor::startAtLaunch, Accepts::Boolean, false},
        {"updateInterval", &SkelvMonitor::updateInterval, Accepts::Number, 3},
        {"alreadyLaunch", &SkelvMonitor::alreadyLaunch, Accepts::Boolean, false},
    }};
    return table;
}
// Update Settings reads only the first eight rows, so control messages can never change
// alreadyLaunch.
constexpr std::size_t kSettingsFromControl = 8;

bool accepted(const Value& v, Accepts accepts) {
    switch (accepts) {
    case Accepts::Number: return v.isNumber();
    case Accepts::String: return v.isString();
    case Accepts::Boolean: return v.isBool();
    }
    return false;
}

const char* acceptedName(Accepts accepts) {
    switch (accepts) {
    case Accepts::Number: return "a number";
    case Accepts::String: return "a string";
    case Accepts::Boolean: return "a boolean";
    }
    return "";
}

// Renders a Value for the log: booleans as 1 or 0, dates as Unix seconds, data as its byte count,
// and every dictionary entry followed by "; ", as in {a = 1; }.
void describe(const Value& v, std::string& out) {
    switch (v.type()) {
    case Value::Type::Null: out += "(null)"; break;
    case Value::Type::Bool: out += v.toBool() ? "1" : "0"; break;
    case Value::Type::Int: out += std::to_string(*v.getIf<std::int64_t>()); break;
    case Value::Type::UInt: out += std::to_string(*v.getIf<std::uint64_t>()); break;
    case Value::Type::Float:
    case Value::Type::Double: out += std::to_string(v.toDouble()); break;
    case Value::Type::String: out += '"' + *v.string() + '"'; break;
    case Value::Type::DateTime: out += std::to_string(v.getIf<Date>()->unixSeconds()); break;
    case Value::Type::Bytes: out += "<" + std::to_string(v.getIf<Data>()->size()) + " bytes>"; break;
    case Value::Type::List: {
        out += '(';
        const char* sep = "";
        for (const Value& item : *v.array()) {
            out += sep;
            describe(item, out);
            sep = ", ";
        }
        out += ')';
        break;
    }
    case Value::Type::Dict: {
        out += '{';
        for (const auto& [key, item] : *v.dictionary()) {
            out += key + " = ";
            // The system log is readable by more people than the settings file.
            if (key == "password") out += "\"********\"";
            else describe(item, out);
            out += "; ";
        }
        out += '}';
        break;
    }
    }
}

// Spaces, slashes and '@' are all rejected, so only a bare host name passes.
bool isHostCharacter(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Letters, digits, the unreserved marks, and bytes of UTF-8 host names.
    return std::isalnum(u) || c == '.' || c == '-' || c == '_' || c == '~' || u >= 0x80;
}

}  // namespace

std::optional<std::string> serverURL(std::string_view address, std::int64_t port) {
    if (address.empty() || port < 1 || port > 65535) return std::nullopt;
    std::string host;
    if (address.find(':') != std::string_view::npos) {
        // An IPv6 literal, bracketed or not.
        std::string_view bare = address;
        if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
        if (bare.empty()) return std::nullopt;
        for (char c : bare)
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
        host = "[" + std::string(bare) + "]";
    } else {
        for (char c : address)
            if (!isHostCharacter(c)) return std::nullopt;
        host = address;
    }
    return "ws://" + host + ":" + std::to_string(port);
}

// Order matters: preferences are read before the service exists, and service_ must exist before
// start or postStatusChangedNotificiation, which both query it.
SkelvMonitor::SkelvMonitor(asio::io_context& context, Dependencies deps)
    : context_(context),
      monitors_(std::move(deps.monitors)),
      intervalUnit_(deps.intervalUnit),
      pushData_(std::move(deps.pushData)),
      statusChanged_(std::move(deps.statusChanged)),
      preferences_(std::move(deps.preferences)),
      controlChannel_(std::move(deps.controlChannel)),
      modelIdentifier_(std::move(deps.modelIdentifier)),
      serialNumber_(std::move(deps.serialNumber)),
      routerIP_(std::move(deps.routerIP)),
      fetch_(std::move(deps.fetch)),
      accountCheckBaseURL_(std::move(deps.accountCheckBaseURL)),
      handshakeTimeout_(deps.handshakeTimeout) {
    // Empty dependencies fall back to an in-memory store, a local control channel and the real
    // fetchURL with its default timeout.
    if (!preferences_) preferences_ = std::make_unique<InMemoryPreferencesStore>();
    if (!controlChannel_) controlChannel_ = std::make_unique<LocalControlChannel>();
    if (!fetch_) fetch_ = [](const std::string& url) { return fetchURL(url); };
    readPreferences();
    setStaticInfo();
    service_ = std::make_unique<SkelvService>(std::move(deps.socketFactory));
    service_->setDelegate(this);
    statusDictionnary_ = Dictionary{};
    // The channel gets a getter returning a reference, so each call to it reads the current
    // dictionary.
    controlChannel_->publishStatus([this]() -> const Dictionary& { return statusDictionnary_; });
    setIsRunning(false);
    copyUserDefaultToSharedObject();
    observeNotifications();
    observeSleepAndWake();
    // With startAtLaunch set, the timer starts and the first connection is attempted inside the
    // constructor.
    if (startAtLaunch.toBool()) start();
    postStatusChangedNotificiation();
}

SkelvMonitor::~SkelvMonitor() {
    // Clears the back-pointer before the members, service_ included, are destroyed.
    if (service_) service_->setDelegate(nullptr);
}

void SkelvMonitor::setStaticInfo() {
    // An empty serial leaves serial_ unset, and connectToServer then sends an empty string.
    std::string s = serialNumber_ ? serialNumber_() : std::string();
    if (!s.empty()) serial_ = std::move(s);
}

void SkelvMonitor::observeNotifications() {
    controlChannel_->observeNotifications([this](const std::string& note, const Dictionary& userInfo) {
        if (note == "Start") startNotification(userInfo);
        else if (note == "Stop") stopNotification(userInfo);
        else if (note == "Update Settings") updateSettingsNotification(userInfo);
    });
}

std::chrono::steady_clock::duration SkelvMonitor::timerInterval() const {
    auto seconds = updateInterval.toInt64();
    if (seconds <= 0) {
        // Never offered by the control surfaces; a zero-length repeating timer would spin.
        log::printf(log::Level::Warning, "updateInterval %lld is not positive, using 1 second",
                    static_cast<long long>(seconds));
        seconds = 1;
    }
    // With a one-second unit, updateInterval 3 gives 3 s, and 0 or -2 gives 1 s.
    return intervalUnit_ * seconds;
}

void SkelvMonitor::start() {
    if (hasLiveTimer()) {
        log::notice("already running");
        return;
    }
    // The handler captures this; the timer belongs to the monitor and is invalidated when
    // destroyed, so it cannot outlive it.
    updateTimer_ = std::make_unique<RepeatingTimer>(context_, timerInterval(), [this] { updateInfo(); });
    setIsRunning(true);
    connectToServer();
    postStatusChangedNotificiation();
    // Marks that the daemon has run; the value reaches the store at the next syncPreferences.
    alreadyLaunch = true;
}

void SkelvMonitor::stop() {
    // The timer object is kept; the next start replaces it with a fresh one.
    if (updateTimer_) updateTimer_->invalidate();
    service_->disconnect();
    setIsRunning(false);
    postStatusChangedNotificiation();
}

void SkelvMonitor::setIsRunning(bool flag) {
    isRunning_ = flag;
    // Kept in step with the status dictionary that the control channel reads.
    statusDictionnary_.set("isRunning", flag);
}

void SkelvMonitor::readPreferences() {
    for (const Setting& s : settings()) {
        std::optional<Value> stored = preferences_->copyAppValue(s.key);
        // A stored value of the wrong kind is treated like a missing one and replaced by the
        // fallback.
        if (stored && accepted(*stored, s.accepts)) {
            this->*s.field = std::move(*stored);
        } else if (s.field == &SkelvMonitor::name) {
            std::string model = modelIdentifier_ ? modelIdentifier_() : std::string();
            // "name" falls back to the model identifier, and to "Unknown Model" only when that is
            // empty.
            name = model.empty() ? s.defaultValue : Value(std::move(model));
            log::notice(name.toStringView());
        } else {
            this->*s.field = s.defaultValue;
        }
    }
    // Writes the effective values back, so fallbacks and corrected entries reach the store.
    syncPreferences();
}

void SkelvMonitor::syncPreferences() {
    for (const Setting& s : settings()) {
        const Value& v = this->*s.field;
        // A null member removes its key instead of storing a null.
        preferences_->setAppValue(s.key, v.isNull() ? std::nullopt : std::optional<Value>(v));
    }
    preferences_->appSynchronize();
}

void SkelvMonitor::resetPreferences() {
    // Removes all nine keys from the store; the member values stay as they are.
    for (const Setting& s : settings()) preferences_->setAppValue(s.key, std::nullopt);
    preferences_->appSynchronize();
}

void SkelvMonitor::copyUserDefaultToSharedObject() {
    Dictionary userDefaults;
    userDefaults.reserve(settings().size());
    // Copies in table order, so the published userDefaults follow the store order.
    for (const Setting& s : settings()) userDefaults.appendUnique(s.key, this->*s.field);
    statusDictionnary_.set("userDefaults", std::move(userDefaults));
}

void SkelvMonitor::startNotification(const Dictionary&) {
    log::notice("recieved start notification");
    start();
}

void SkelvMonitor::stopNotification(const Dictionary&) {
    log::notice("recieved stop notification");
    stop();
}

void SkelvMonitor::updateSettingsNotification(const Dictionary& info) {
    // Taken before the loop to tell afterwards whether a restart is needed.
    const std::int64_t oldInterval = updateInterval.toInt64();
    for (std::size_t i = 0; i < kSettingsFromControl; ++i) {
        const Setting& s = settings()[i];
        const Value* v = info.find(s.key);
        if (v && accepted(*v, s.accepts)) {
            this->*s.field = *v;
        } else {
            // A malformed message must not leave a setting without a usable value.
            if (v)
                log::printf(log::Level::Warning, "Update Settings: %s is %s, not %s; keeping the previous value",
                            s.key, Value::typeName(v->type()), acceptedName(s.accepts));
            else
                log::printf(log::Level::Warning, "Update Settings: %s is missing; keeping the previous value",
                            s.key);
        }
    }
    // Only an interval change restarts, so the new timer uses it; stop and start also drop and
    // reopen the connection, nothing restarts while stopped, and other changes apply at the next
    // connection attempt.
    if (updateInterval.toInt64() != oldInterval && isRunning_) {
        stop();
        start();
    }
    std::string line;
    // Logs the received message itself, with its password entry masked by describe.
    describe(Value(info), line);
    log::notice(line);
    copyUserDefaultToSharedObject();
    // Mirrors the accepted values into the status first, then writes them to the store.
    syncPreferences();
}

void SkelvMonitor::postStatusChangedNotificiation() {
    // Refreshes state, version and settings before telling both the control channel and the local
    // statusChanged_ hook.
    statusDictionnary_.set("serviceState", service_->state());
    statusDictionnary_.set("version", kSkelvDaemonVersion);
    copyUserDefaultToSharedObject();
    controlChannel_->postNotification("Status Changed", {});
    if (statusChanged_) statusChanged_();
}

void SkelvMonitor::updateInfo() {
    switch (service_->state()) {
    case SkelvServiceStateDisconnected:
        // Exactly one attempt per tick, without back-off.
        connectToServer();
        return;
    case SkelvServiceStateConnected: {
        Dictionary snapshot = collectSnapshot(monitors_, static_cast<float>(updateInterval.toDouble()));
        // Snapshots are collected only while connected; pushData_ sees each one before it is moved
        // into the service.
        if (pushData_) pushData_(snapshot);
        service_->pushData(std::move(snapshot));
        ++pushCount_;
        return;
    }
    default:
        // Connecting or disconnecting: this tick is lost.
        return;
    }
}

void SkelvMonitor::setError(const std::string& text) {
    statusDictionnary_.set("error", text);
}

void SkelvMonitor::connectToServer() {
    // Clears the previous error at each attempt, so only this attempt's outcome stays in the
    // status.
    setError("");
    Dictionary metadata;
    metadata.reserve(3);
    metadata.appendUnique("updateInterval", updateInterval);
    // The metadata goes into both the log line and the login request.
    metadata.appendUnique("model", modelIdentifier_ ? modelIdentifier_() : std::string());
    metadata.appendUnique("routerIP", routerIP_ ? routerIP_() : std::string());

    // The fallback address "Server IP address" contains spaces, so an unconfigured daemon fails at
    // serverURL on every tick.
    std::string address(serverAddress.toStringView());
    std::int64_t port = serverPort.toInt64();

    if (useCloudService.toBool()) {
        // A base given in the dependencies wins over the environment variable.
        const std::string base = accountCheckBaseURL_.empty() ? accountCheckBaseURL() : accountCheckBaseURL_;
        const HTTPFetchResult fetched = fetch_(accountCheckURL(base, email.toStringView()));
        AccountCheckReply reply;
        if (fetched.ok) {
            reply = parseAccountCheckReply(fetched.body);
            if (reply.kind == AccountCheckReply::Kind::Malformed)
                log::printf(log::Level::Error, "The account check answered something unusable: %s",
                            reply.problem.c_str());
        } else {
            log::printf(log::Level::Error, "The account check failed: %s", fetched.error.c_str());
        }
        // Unlike the two cases below, the monitor is not stopped.
        if (!fetched.ok || reply.kind == AccountCheckReply::Kind::Malformed) {
            // Like a failed fetch: the service may answer sensibly at the next tick.
            setError(SkelvLocalizedString(kErrorCantConnectToOlvaro));
            postStatusChangedNotificiation();
            return;
        }
        // No account or a refused version stops the monitor, so no further tick retries until it
        // is started again.
        if (reply.kind == AccountCheckReply::Kind::NoAccount) {
            setError(SkelvLocalizedString(kErrorNeedOlvaroAccount));
            stop();
            return;
        }
        // With own version 4.0.4, a required "4.0" passes, while "4.1" or "5" stops the monitor.
        if (!isVersionAccepted(kAccountCheckOwnVersion, reply.acceptedVersion)) {
            setError(SkelvLocalizedString(kErrorVersionTooOld));
            stop();
            return;
        }
        // The relay from the reply replaces the stored server settings for this attempt only;
        // nothing is saved.
        address = reply.host;
        port = reply.port;
    }

    std::string line = "Connect with:\n" + address + "\n" + std::to_string(port) + "\n";
    line += std::string(email.toStringView()) + "\n";
    // The system log is readable by more people than the settings file.
    line += std::string(password.toStringView().empty() ? "" : "********") + "\n";
    line += std::string(name.toStringView()) + "\n";
    describe(Value(metadata), line);
    line += "\n";
    log::notice(line);

    const std::optional<std::string> url = serverURL(address, port);
    if (!url) {
        // Nothing to connect to; reported like any failed connection, and the
        // next tick tries again (the settings may have been corrected by then).
        log::printf(log::Level::Error, "No server URL can be made of address \"%s\" and port %lld",
                    address.c_str(), static_cast<long long>(port));
        setError(SkelvLocalizedString(kErrorFailToOpenConnection));
        postStatusChangedNotificiation();
        return;
    }
    ServiceURLRequest request{*url, {}, handshakeTimeout_};
    // The outcome arrives later through the delegate callbacks below.
    service_->connectAsMonitorTo(request, std::string(email.toStringView()), std::string(password.toStringView()),
                                 std::string(name.toStringView()), serial_.value_or(std::string()), metadata);
}

// The monitor is not stopped; updateInfo retries when the service reports disconnected.
void SkelvMonitor::serviceDidFailToConnect(SkelvService&) {
    setError(SkelvLocalizedString(kErrorFailToOpenConnection));
    postStatusChangedNotificiation();
}

void SkelvMonitor::serviceDidAuthenticate(SkelvService&) {
    postStatusChangedNotificiation();
}

void SkelvMonitor::didFailToAuthenticateWithError(SkelvService&, const std::string& description) {
    // The service already gives a generic text when the server sent none.
    setError(description.empty() ? SkelvLocalizedString(SkelvService::kGenericLoginErrorText) : description);
    // An authentication failure stops the monitor, unlike a failed connection.
    stop();
}

void SkelvMonitor::serviceDidClose(SkelvService&) {
    postStatusChangedNotificiation();
}

void SkelvMonitor::observeSleepAndWake() {
    controlChannel_->observeSleepAndWake([this](bool willSleep) {
        if (willSleep) receiveSleepNote();
        else receiveWakeNote();
    });
}

void SkelvMonitor::receiveSleepNote() {
    // Any state other than disconnected counts as running: the monitor is stopped now and
    // restarted on wake.
    if (service_->state() != SkelvServiceStateDisconnected) {
        wasRunningBeforeSleep_ = true;
        stop();
    } else {
        // A running controller whose service is disconnected keeps its timer.
        wasRunningBeforeSleep_ = false;
    }
}

void SkelvMonitor::receiveWakeNote() {
    // The flag is left set; the next sleep decides it again.
    if (wasRunningBeforeSleep_) start();
}

}  // namespace skelv
