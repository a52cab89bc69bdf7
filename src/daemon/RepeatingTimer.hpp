#pragma once
// A repeating timer on an io_context with run-loop timer semantics: fires at
// start + k * interval; fires missed while the loop was busy are dropped, not
// queued. Invalidation is final; the handler never runs after it.

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace skelv {

class RepeatingTimer {
public:
    RepeatingTimer(asio::io_context& context, std::chrono::steady_clock::duration interval,
                   std::function<void()> fire);
    ~RepeatingTimer();
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void invalidate();
    bool isValid() const { return state_ && state_->valid; }
    std::chrono::steady_clock::duration interval() const { return interval_; }

private:
    struct State {
        asio::steady_timer timer;
        std::function<void()> fire;
        bool valid = true;
        explicit State(asio::io_context& c) : timer(c) {}
    };
    static void arm(const std::shared_ptr<State>& state, std::chrono::steady_clock::time_point due,
                    std::chrono::steady_clock::duration interval);

    std::shared_ptr<State> state_;
    std::chrono::steady_clock::duration interval_;
};

}  // namespace skelv
