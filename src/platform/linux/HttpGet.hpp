#pragma once
// One HTTP(S) GET on libcurl, shared by the synchronous account check and the
// asynchronous address test: http and https only, at most five redirects, a
// capped body and a total time-out, so that every request ends.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace skelv::platform {

struct HttpGetOptions {
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};
    std::size_t maxBody = 64 * 1024;
    /// Polled during the transfer; returning true abandons it.
    std::function<bool()> abort;
};

struct HttpGetResult {
    bool completed = false;  ///< a whole response arrived (any status)
    long status = 0;         ///< HTTP status, 0 when none arrived
    std::string body;
    std::string error;  ///< why it did not complete, for the log
};

HttpGetResult httpGet(const std::string& url, const HttpGetOptions& options = {});

}  // namespace skelv::platform
