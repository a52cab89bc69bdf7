#pragma once
// Serves an sd-bus connection from an io_context: waits on the connection's
// descriptor and timeout and processes messages on the context's thread, so
// every bus callback runs there and needs no lock.

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <functional>
#include <memory>

namespace sdbus {
class IConnection;
}

namespace skelv {

class BusEventLoop {
public:
    /// onDisconnected runs once, on the context, when the bus connection is lost.
    BusEventLoop(asio::io_context& context, sdbus::IConnection& connection,
                 std::function<void()> onDisconnected = {});
    ~BusEventLoop();
    BusEventLoop(const BusEventLoop&) = delete;
    BusEventLoop& operator=(const BusEventLoop&) = delete;

    /// Schedules processing and re-arming; call after sending outside a bus callback,
    /// as a queued outgoing message changes what the connection waits for.
    void wake();

private:
    void process();
    void arm();

    asio::io_context& context_;
    sdbus::IConnection& connection_;
    asio::posix::stream_descriptor descriptor_;
    asio::steady_timer timer_;
    unsigned generation_ = 0;
    bool wakePending_ = false;
    bool disconnected_ = false;
    std::function<void()> onDisconnected_;
    std::shared_ptr<BusEventLoop*> self_;
};

}  // namespace skelv
