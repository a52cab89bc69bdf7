#pragma once
// Asynchronous HTTP GET on libcurl: requests run one after another on a
// worker thread of this client; each completion is posted to the main
// io_context. Bodies are capped, requests time out after 60 s and follow up
// to five redirects.

#include <asio/io_context.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "monitors/HttpClient.hpp"

namespace skelv::platform {

class CurlHttpClient : public HttpClient {
public:
    static constexpr std::size_t kMaxBody = 64 * 1024;

    explicit CurlHttpClient(asio::io_context& mainContext, long timeoutSeconds = 60);
    /// Aborts a request in progress and drops queued ones; their completions never run.
    ~CurlHttpClient() override;

    void get(const std::string& url, std::function<void(HttpResult)> completion) override;

private:
    struct Request {
        std::string url;
        std::function<void(HttpResult)> completion;
    };
    void run();
    HttpResult perform(const std::string& url);

    asio::io_context& main_;
    long timeoutSeconds_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Request> queue_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace skelv::platform
