#include "daemon/SkelvMonitor.hpp"

#include "core/Log.hpp"
#include "monitors/Snapshot.hpp"

namespace skelv {

SkelvMonitor::SkelvMonitor(asio::io_context& context, Dependencies deps)
    : context_(context),
      monitors_(std::move(deps.monitors)),
      intervalUnit_(deps.intervalUnit),
      pushData_(std::move(deps.pushData)),
      statusChanged_(std::move(deps.statusChanged)) {
    setIsRunning(false);
    copyUserDefaultToSharedObject();
    if (startAtLaunch.toBool()) start();
    postStatusChangedNotificiation();
}

SkelvMonitor::~SkelvMonitor() = default;

std::chrono::steady_clock::duration SkelvMonitor::timerInterval() const {
    auto seconds = updateInterval.toInt64();
    if (seconds <= 0) {
        // Never offered by the control surfaces; a zero-length repeating timer would spin.
        log::printf(log::Level::Warning, "updateInterval %lld is not positive, using 1 second",
                    static_cast<long long>(seconds));
        seconds = 1;
    }
    return intervalUnit_ * seconds;
}

void SkelvMonitor::start() {
    if (hasLiveTimer()) {
        log::notice("already running");
        return;
    }
    updateTimer_ = std::make_unique<RepeatingTimer>(context_, timerInterval(), [this] { updateInfo(); });
    setIsRunning(true);
    postStatusChangedNotificiation();
    alreadyLaunch = true;
}

void SkelvMonitor::stop() {
    if (updateTimer_) updateTimer_->invalidate();
    setIsRunning(false);
    postStatusChangedNotificiation();
}

void SkelvMonitor::setIsRunning(bool flag) {
    isRunning_ = flag;
    statusDictionnary_.set("isRunning", flag);
}

void SkelvMonitor::copyUserDefaultToSharedObject() {
    statusDictionnary_.set("userDefaults", Dictionary{{"useCloudService", useCloudService},
                                                      {"serverAddress", serverAddress},
                                                      {"serverPort", serverPort},
                                                      {"email", email},
                                                      {"password", password},
                                                      {"name", name},
                                                      {"startAtLaunch", startAtLaunch},
                                                      {"updateInterval", updateInterval},
                                                      {"alreadyLaunch", alreadyLaunch}});
}

void SkelvMonitor::postStatusChangedNotificiation() {
    statusDictionnary_.set("serviceState", 0);
    statusDictionnary_.set("version", kSkelvDaemonVersion);
    copyUserDefaultToSharedObject();
    if (statusChanged_) statusChanged_();
}

void SkelvMonitor::updateInfo() {
    Dictionary snapshot = collectSnapshot(monitors_, static_cast<float>(updateInterval.toDouble()));
    if (pushData_) pushData_(std::move(snapshot));
}

}  // namespace skelv
