#pragma once
// The daemon's controller: owns the collectors, the settings, the published
// status dictionary and the repeating update timer. Everything here runs on
// the main io_context, one event at a time, so nothing is locked.

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Value.hpp"
#include "daemon/RepeatingTimer.hpp"
#include "monitors/DataMonitor.hpp"

namespace skelv {

inline constexpr const char* kSkelvDaemonName = "com.brevik.SkelvDaemon";
inline constexpr const char* kSkelvDaemonVersion = "4.0_release04";

class SkelvMonitor {
public:
    struct Dependencies {
        /// The eight collectors in tick order: processor, memory, processes,
        /// disks, network, SMC, computer information, batteries.
        std::vector<std::unique_ptr<DataMonitor>> monitors;
        /// Length of one "second" of the update interval; tests shorten it.
        std::chrono::steady_clock::duration intervalUnit = std::chrono::seconds(1);
        /// Receives each snapshot built at a tick while logged in.
        std::function<void(Dictionary snapshot)> pushData;
        /// Called whenever "Status Changed" is to be posted.
        std::function<void()> statusChanged;
    };

    SkelvMonitor(asio::io_context& context, Dependencies dependencies);
    ~SkelvMonitor();
    SkelvMonitor(const SkelvMonitor&) = delete;
    SkelvMonitor& operator=(const SkelvMonitor&) = delete;

    void start();
    void stop();
    void setIsRunning(bool flag);
    bool isRunning() const { return isRunning_; }

    void postStatusChangedNotificiation();
    void copyUserDefaultToSharedObject();

    /// One update tick.
    void updateInfo();

    const Dictionary& statusDictionnary() const { return statusDictionnary_; }
    const std::vector<std::unique_ptr<DataMonitor>>& monitors() const { return monitors_; }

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

    asio::io_context& context_;
    std::vector<std::unique_ptr<DataMonitor>> monitors_;
    std::chrono::steady_clock::duration intervalUnit_;
    std::function<void(Dictionary)> pushData_;
    std::function<void()> statusChanged_;

    std::unique_ptr<RepeatingTimer> updateTimer_;
    bool isRunning_ = false;
    Dictionary statusDictionnary_;
};

}  // namespace skelv
