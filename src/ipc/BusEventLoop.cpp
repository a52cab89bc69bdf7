/*
 * Drives an sd-bus connection from an asio io_context. wake posts a single processing turn,
 * process handles up to 64 messages per turn, and arm waits on the connection's descriptor and
 * timeout as it requests, then calls process again. Every handler holds a weak pointer to a shared
 * cell containing this object, so handlers that run after destruction do nothing. A generation
 * counter discards completions left over from an earlier arm.
 */
#include "ipc/BusEventLoop.hpp"

#include <asio/post.hpp>
#include <poll.h>
#include <sdbus-c++/Error.h>
#include <sdbus-c++/IConnection.h>

#include "core/Log.hpp"

namespace skelv {

namespace {
// Messages handled per turn before other work on the context gets its chance.
constexpr int kMessagesPerTurn = 64;
}  // namespace

BusEventLoop::BusEventLoop(asio::io_context& context, sdbus::IConnection& connection,
                           std::function<void()> onDisconnected)
    : context_(context),
      connection_(connection),
      descriptor_(context, connection.getEventLoopPollData().fd),
      timer_(context),
      onDisconnected_(std::move(onDisconnected)),
      self_(std::make_shared<BusEventLoop*>(this)) {
    // The first turn handles anything already queued and arms the first wait.
    wake();
}

BusEventLoop::~BusEventLoop() {
    *self_ = nullptr;
    std::error_code ignored;
    descriptor_.cancel(ignored);
    timer_.cancel();
    // The descriptor belongs to the connection.
    descriptor_.release();
}

void BusEventLoop::wake() {
    // Repeated wakes before the posted turn runs collapse into that one turn.
    if (wakePending_) return;
    wakePending_ = true;
    asio::post(context_, [weak = std::weak_ptr<BusEventLoop*>(self_)] {
        auto self = weak.lock();
        if (!self || !*self) return;
        (*self)->wakePending_ = false;
        (*self)->process();
    });
}

void BusEventLoop::process() {
    if (disconnected_) return;
    try {
        for (int i = 0; i < kMessagesPerTurn; ++i) {
            // A false result means nothing is ready now, so the loop waits for readiness or the
            // timeout instead of spinning.
            if (!connection_.processPendingRequest()) {
                arm();
                return;
            }
        }
    } catch (const sdbus::Error& e) {
        if (e.getName() == "org.freedesktop.DBus.Error.Disconnected") {
            // Nothing more will come; a closed socket would otherwise be readable for ever.
            disconnected_ = true;
            log::printf(log::Level::Error, "lost the D-Bus connection: %s", e.getMessage().c_str());
            if (onDisconnected_) onDisconnected_();
            return;
        }
        // Other errors are only logged; the loop re-arms and keeps serving, and only disconnection
        // stops it for good.
        log::printf(log::Level::Error, "D-Bus processing failed: %s", e.what());
        arm();
        return;
    }
    // More is pending: come back after other queued work.
    wake();
}

void BusEventLoop::arm() {
    // When read, write and timer waits are all armed, the first to complete runs process, which
    // re-arms; the others then carry an old generation and are dropped.
    const unsigned generation = ++generation_;
    std::error_code ignored;
    descriptor_.cancel(ignored);
    timer_.cancel();
    const auto data = connection_.getEventLoopPollData();
    auto onReady = [weak = std::weak_ptr<BusEventLoop*>(self_), generation](const std::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || !*self || (*self)->generation_ != generation) return;
        (*self)->process();
    };
    if (data.events & POLLIN) descriptor_.async_wait(asio::posix::stream_descriptor::wait_read, onReady);
    if (data.events & POLLOUT) descriptor_.async_wait(asio::posix::stream_descriptor::wait_write, onReady);
    // No timeout means the connection needs no timed wake-up, only descriptor readiness.
    if (auto timeout = data.getRelativeTimeout()) {
        timer_.expires_after(*timeout);
        timer_.async_wait(onReady);
    }
}

}  // namespace skelv
