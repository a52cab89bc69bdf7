/*
 * Logs a warning at most once per interval and keeps a count of the lines it holds back.
 */
#include "service/RateLimitedLog.hpp"

#include "core/Log.hpp"

namespace skelv {

bool RateLimitedLog::log(std::string_view line, Clock::time_point now) {
    // The first call always logs, because lastLogged_ starts empty.
    if (lastLogged_ && now - *lastLogged_ < interval_) {
        ++suppressed_;
        return false;
    }
    std::string text(line);
    if (suppressed_ > 0) text += " (" + std::to_string(suppressed_) + " more since the last report)";
    skelv::log::warning(text);
    lastLogged_ = now;
    suppressed_ = 0;
    return true;
}

}  // namespace skelv
