#pragma once
// The control interface on D-Bus: the status object com.brevik.SkelvDaemon
// at /com/brevik/SkelvDaemon, and the Notification signal in both directions.
// All callbacks run on the given io_context's thread.

#include <asio/io_context.hpp>
#include <memory>

#include "ipc/BusEventLoop.hpp"
#include "ipc/ControlChannel.hpp"

namespace sdbus {
class IConnection;
class IObject;
class Message;
}  // namespace sdbus

namespace skelv {

class DbusControlChannel final : public ControlChannel {
public:
    /// Throws sdbus::Error when the connection cannot be used.
    /// onDisconnected runs when the bus connection is lost for good.
    DbusControlChannel(asio::io_context& context, std::unique_ptr<sdbus::IConnection> connection,
                       std::function<void()> onDisconnected = {});
    ~DbusControlChannel() override;

    /// Registers the status object and takes the well-known name; throws sdbus::Error
    /// when the name cannot be owned (another daemon, or the bus policy forbids it).
    void publishStatus(StatusSource status) override;
    void observeNotifications(NotificationHandler handler) override;
    void postNotification(const std::string& name, const Dictionary& userInfo) override;
    /// logind's PrepareForSleep(b) on the same bus.
    void observeSleepAndWake(std::function<void(bool willSleep)> handler) override;

private:
    void didReceiveSignal(sdbus::Message& message);

    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    std::unique_ptr<BusEventLoop> loop_;
    StatusSource status_;
    NotificationHandler handler_;
    std::function<void(bool)> sleepHandler_;
    bool matching_ = false;
    bool matchingSleep_ = false;
};

}  // namespace skelv
