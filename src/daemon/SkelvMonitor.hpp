#pragma once
// The daemon's controller: owns the collectors, the settings, the published
// status dictionary and the repeating update timer. Everything here runs on
// the main io_context, one event at a time, so nothing is locked.

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Value.hpp"
#include "daemon/AccountCheck.hpp"
#include "daemon/PreferencesStore.hpp"
#include "daemon/RepeatingTimer.hpp"
#include "ipc/ControlChannel.hpp"
#include "monitors/DataMonitor.hpp"
#include "service/ServiceSocket.hpp"
#include "service/SkelvService.hpp"
#include "service/SkelvServiceDelegate.hpp"

namespace skelv {

inline constexpr const char* kSkelvDaemonName = "com.brevik.SkelvDaemon";
inline constexpr const char* kSkelvDaemonVersion = "4.0_release04";

// Published error texts of the connection.
inline constexpr const char* kErrorCantConnectToOlvaro = "Can't connect to Olvaro service";
inline constexpr const char* kErrorNeedOlvaroAccount = "You need an Olvaro cloud account";
inline constexpr const char* kErrorVersionTooOld = "Version too old to use Olvaro service. Update!";
inline constexpr const char* kErrorFailToOpenConnection = "Fail to open connection with SkelvServer";

/// "ws://address:port", or nothing when the address cannot stand as a URL host
/// (empty, white space, "/", "@" ...) or the port is outside 1 to 65535. An IPv6
/// literal is put in brackets.
std::optional<std::string> serverURL(std::string_view address, std::int64_t port);

class SkelvMonitor final : public SkelvServiceDelegate {
public:
    struct Dependencies {
        /// The eight collectors in tick order: processor, memory, processes,
        /// disks, network, SMC, computer information, batteries.
        std::vector<std::unique_ptr<DataMonitor>> monitors;
        /// Length of one "second" of the update interval; tests shorten it.
        std::chrono::steady_clock::duration intervalUnit = std::chrono::seconds(1);
        /// Also sees each snapshot handed to the service (for tests and tools).
        std::function<void(Dictionary snapshot)> pushData;
        /// Called whenever "Status Changed" is to be posted.
        std::function<void()> statusChanged;
        /// The settings domain; kept in memory when none is given.
        std::unique_ptr<PreferencesStore> preferences;
        /// Published status and control notifications; in-process when none is given.
        std::unique_ptr<ControlChannel> controlChannel;
        /// The machine's model identifier, the default display name.
        std::function<std::string()> modelIdentifier;
        /// The machine's serial number, read once at construction; empty when unknown.
        std::function<std::string()> serialNumber;
        /// Makes the service's sockets; none: every connection attempt fails.
        ServiceSocketFactory socketFactory;
        /// The public address last seen by the network collector ("" when none yet).
        std::function<std::string()> routerIP;
        /// The hosted account check's GET; fetchURL when none is given.
        std::function<HTTPFetchResult(const std::string& url)> fetch;
        /// Base URL of the account check; empty: accountCheckBaseURL().
        std::string accountCheckBaseURL;
        /// Time-out of the opening handshake, in seconds.
        double handshakeTimeout = 60.0;
    };

    SkelvMonitor(asio::io_context& context, Dependencies dependencies);
    ~SkelvMonitor() override;
    SkelvMonitor(const SkelvMonitor&) = delete;
    SkelvMonitor& operator=(const SkelvMonitor&) = delete;

    void start();
    void stop();
    void setIsRunning(bool flag);
    bool isRunning() const { return isRunning_; }

    void postStatusChangedNotificiation();
    void copyUserDefaultToSharedObject();

    void readPreferences();
    void syncPreferences();
    void resetPreferences();

    void startNotification(const Dictionary& userInfo);
    void stopNotification(const Dictionary& userInfo);
    void updateSettingsNotification(const Dictionary& userInfo);

    /// One update tick.
    void updateInfo();

    /// One connection attempt (with the account check first for the hosted service).
    void connectToServer();
    void receiveSleepNote();
    void receiveWakeNote();

    // Reports of the service.
    void serviceDidFailToConnect(SkelvService& service) override;
    void serviceDidAuthenticate(SkelvService& service) override;
    void didFailToAuthenticateWithError(SkelvService& service, const std::string& description) override;
    void serviceDidClose(SkelvService& service) override;

    SkelvService& service() { return *service_; }
    /// Snapshots handed to the service since construction.
    std::uint64_t pushCount() const { return pushCount_; }

    const Dictionary& statusDictionnary() const { return statusDictionnary_; }
    const std::vector<std::unique_ptr<DataMonitor>>& monitors() const { return monitors_; }
    const std::optional<std::string>& serial() const { return serial_; }

    // Settings (boxed values, as they travel between store, messages and status).
    Value useCloudService = false;
    Value serverAddress = "Server IP address";
    Value serverPort = 9001;
    Value email = "Your email";
    Value password = "";
    Value name = "Unknown Model";
    Value startAtLaunch = false;
    Value alreadyLaunch = false;
    Value updateInterval = 3;

    /// Live update timers (never more than one).
    bool hasLiveTimer() const { return updateTimer_ && updateTimer_->isValid(); }

private:
    std::chrono::steady_clock::duration timerInterval() const;
    void setStaticInfo();
    void observeNotifications();
    void observeSleepAndWake();
    void setError(const std::string& text);

    asio::io_context& context_;
    std::vector<std::unique_ptr<DataMonitor>> monitors_;
    std::chrono::steady_clock::duration intervalUnit_;
    std::function<void(Dictionary)> pushData_;
    std::function<void()> statusChanged_;
    std::unique_ptr<PreferencesStore> preferences_;
    std::unique_ptr<ControlChannel> controlChannel_;
    std::function<std::string()> modelIdentifier_;
    std::function<std::string()> serialNumber_;
    std::optional<std::string> serial_;
    std::function<std::string()> routerIP_;
    std::function<HTTPFetchResult(const std::string&)> fetch_;
    std::string accountCheckBaseURL_;
    double handshakeTimeout_;
    std::unique_ptr<SkelvService> service_;
    bool wasRunningBeforeSleep_ = false;
    std::uint64_t pushCount_ = 0;

    std::unique_ptr<RepeatingTimer> updateTimer_;
    bool isRunning_ = false;
    Dictionary statusDictionnary_;
};

}  // namespace skelv
