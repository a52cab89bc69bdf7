#pragma once
// The daemon's side of the control interface: the published status,
// read by key by other processes, and the control notifications.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Value.hpp"

namespace skelv {

inline constexpr const char* kSkelvNotificationObject = "com.brevik.SkelvDaemon";

class ControlChannel {
public:
    /// Returns the status dictionary as it is at the moment of a read.
    using StatusSource = std::function<const Dictionary&()>;
    using NotificationHandler = std::function<void(const std::string& name, const Dictionary& userInfo)>;

    virtual ~ControlChannel() = default;

    /// Makes the status readable by other processes until this channel is destroyed.
    virtual void publishStatus(StatusSource status) = 0;
    /// Delivers every notification whose object is "com.brevik.SkelvDaemon".
    virtual void observeNotifications(NotificationHandler handler) = 0;
    virtual void postNotification(const std::string& name, const Dictionary& userInfo) = 0;
    /// Delivers the system's sleep (true) and wake (false) announcements.
    virtual void observeSleepAndWake(std::function<void(bool willSleep)> handler) = 0;
};

/// In-process channel: nothing leaves the process. Tests drive it directly.
class LocalControlChannel final : public ControlChannel {
public:
    void publishStatus(StatusSource status) override { status_ = std::move(status); }
    void observeNotifications(NotificationHandler handler) override { handler_ = std::move(handler); }
    void postNotification(const std::string& name, const Dictionary&) override { posted.push_back(name); }
    void observeSleepAndWake(std::function<void(bool)> handler) override { sleepHandler_ = std::move(handler); }

    /// Delivers a notification as if another process had posted it.
    void deliver(const std::string& name, const Dictionary& userInfo = {}) {
        if (handler_) handler_(name, userInfo);
    }
    void deliverSleep(bool willSleep) {
        if (sleepHandler_) sleepHandler_(willSleep);
    }
    /// A read of the published status, or null when nothing is published or the key is absent.
    const Value* objectForKey(std::string_view key) const { return status_ ? status_().find(key) : nullptr; }

    std::vector<std::string> posted;

private:
    StatusSource status_;
    NotificationHandler handler_;
    std::function<void(bool)> sleepHandler_;
};

}  // namespace skelv
