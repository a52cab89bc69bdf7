#pragma once
// The control surface's side of the bus: reads the daemon's status and
// posts the control notifications. Calls block; each is bounded by a timeout.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/Value.hpp"

namespace sdbus {
class IConnection;
class IProxy;
class IObject;
}  // namespace sdbus

namespace skelv {

class SkelvDaemonClient {
public:
    /// Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set); throws sdbus::Error.
    SkelvDaemonClient();
    explicit SkelvDaemonClient(std::unique_ptr<sdbus::IConnection> connection);
    ~SkelvDaemonClient();

    /// Whether some process owns com.brevik.SkelvDaemon.
    bool daemonIsOnBus();
    /// The status value under key, or none when the daemon has none; throws sdbus::Error.
    std::optional<Value> objectForKey(const std::string& key);
    Dictionary getAll();
    void postNotification(const std::string& name, const Dictionary& userInfo = {});
    /// Calls onStatusChanged for each "Status Changed" until it returns false, and
    /// onPresence(false/true) when the daemon leaves the bus or comes back.
    void watch(const std::function<bool()>& onStatusChanged,
               const std::function<void(bool present)>& onPresence = {});

    std::chrono::microseconds timeout{std::chrono::seconds(5)};

private:
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> daemon_;
    std::unique_ptr<sdbus::IProxy> bus_;
    std::unique_ptr<sdbus::IObject> sender_;
};

}  // namespace skelv
