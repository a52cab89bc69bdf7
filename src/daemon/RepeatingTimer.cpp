/*
 * Drives a repeating steady_timer whose handler and flag live in a shared State, so a handler
 * still queued after invalidation or destruction finds valid false and returns.
 */
#include "daemon/RepeatingTimer.hpp"

#include <algorithm>

namespace skelv {

RepeatingTimer::RepeatingTimer(asio::io_context& context, std::chrono::steady_clock::duration interval,
                               std::function<void()> fire)
    : state_(std::make_shared<State>(context)),
      interval_(std::max<std::chrono::steady_clock::duration>(interval, std::chrono::milliseconds(1))) {
    state_->fire = std::move(fire);
    arm(state_, std::chrono::steady_clock::now() + interval_, interval_);
}

RepeatingTimer::~RepeatingTimer() { invalidate(); }

void RepeatingTimer::invalidate() {
    if (!state_ || !state_->valid) return;
    state_->valid = false;
    state_->timer.cancel();
    state_->fire = nullptr;
}

void RepeatingTimer::arm(const std::shared_ptr<State>& state, std::chrono::steady_clock::time_point due,
                         std::chrono::steady_clock::duration interval) {
    state->timer.expires_at(due);
    state->timer.async_wait([state, due, interval](const std::error_code& ec) {
        if (ec || !state->valid) return;
        // Re-arm before firing so the handler may invalidate this timer.
        auto next = due + interval;
        const auto now = std::chrono::steady_clock::now();
        while (next <= now) next += interval;
        arm(state, next, interval);
        auto fire = state->fire;  // the handler may invalidate and clear it
        if (fire) fire();
    });
}

}  // namespace skelv
