#pragma once

#include <functional>
#include <string>

#include "core/Value.hpp"

namespace skelv {

struct HttpResult {
    bool ok = false;  // a response arrived (any status)
    long status = 0;
    std::string error;  // why it failed, when !ok
    Data body;
};

/// Asynchronous HTTP GET; the completion runs on the caller's main loop.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual void get(const std::string& url, std::function<void(HttpResult)> completion) = 0;
};

}  // namespace skelv
