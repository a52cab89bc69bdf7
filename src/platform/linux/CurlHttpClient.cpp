/*
 * Queues GET requests under a mutex and serves them one at a time on a worker thread started by
 * the constructor. Each result is posted to the main io_context, so completions run there. The
 * stopping_ flag is shared by the destructor, the worker loop and the curl abort callback, and
 * every access to it takes the mutex.
 */
#include "platform/linux/CurlHttpClient.hpp"

#include <asio/post.hpp>
#include <chrono>

#include "platform/linux/HttpGet.hpp"

namespace skelv::platform {

CurlHttpClient::CurlHttpClient(asio::io_context& mainContext, long timeoutSeconds)
    : main_(mainContext), timeoutSeconds_(timeoutSeconds) {
    // The thread starts in the body, after every member, the queue and the flag included, has been
    // constructed.
    worker_ = std::thread([this] { run(); });
}

CurlHttpClient::~CurlHttpClient() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Requests that are still queued are dropped here, so their completions never run.
        queue_.clear();
    }
    wake_.notify_all();
    // The worker uses this object, so it must finish before any member is destroyed.
    worker_.join();
}

void CurlHttpClient::get(const std::string& url, std::function<void(HttpResult)> completion) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(Request{url, std::move(completion)});
    }
    wake_.notify_one();
}

void CurlHttpClient::run() {
    for (;;) {
        Request request;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Stopping wins over pending work, even when requests are still queued.
            if (stopping_) return;
            request = std::move(queue_.front());
            queue_.pop_front();
        }
        HttpResult result = perform(request.url);
        {
            std::lock_guard lock(mutex_);
            // Checked again after the transfer, so a result that finishes, or is abandoned, while
            // the destructor runs is never posted.
            if (stopping_) return;
        }
        // The lambda owns the completion and the result, and it is mutable so the result can be
        // moved into the call.
        asio::post(main_, [completion = std::move(request.completion), result = std::move(result)]() mutable {
            completion(std::move(result));
        });
    }
}

HttpResult CurlHttpClient::perform(const std::string& url) {
    HttpGetOptions options;
    options.timeout = std::chrono::seconds(timeoutSeconds_);
    options.maxBody = kMaxBody;
    // Lets the destructor abandon a transfer in progress.
    options.abort = [this] {
        std::lock_guard lock(mutex_);
        return stopping_;
    };
    HttpGetResult got = httpGet(url, options);
    HttpResult result;
    // ok means a whole response arrived, whatever its HTTP status.
    result.ok = got.completed;
    result.status = got.status;
    result.error = std::move(got.error);
    result.body.assign(got.body.begin(), got.body.end());
    return result;
}

}  // namespace skelv::platform
