#pragma once
// One log line per kind of trouble per interval: a peer that keeps sending
// garbage must not flood the system log.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace skelv {

class RateLimitedLog {
public:
    using Clock = std::chrono::steady_clock;

    explicit RateLimitedLog(Clock::duration interval = std::chrono::minutes(1)) : interval_(interval) {}

    /// Logs line as a warning unless a line was logged less than the interval ago;
    /// the next line logged says how many were held back. Returns whether it logged.
    bool log(std::string_view line, Clock::time_point now = Clock::now());

    std::uint64_t suppressedCount() const { return suppressed_; }

private:
    Clock::duration interval_;
    std::optional<Clock::time_point> lastLogged_;
    std::uint64_t suppressed_ = 0;
};

}  // namespace skelv
