#include "platform/linux/CurlHttpClient.hpp"

#include <curl/curl.h>

#include <asio/post.hpp>

namespace skelv::platform {
namespace {

struct Transfer {
    Data body;
    bool tooLarge = false;
};

size_t onData(char* ptr, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    if (t->body.size() + len > CurlHttpClient::kMaxBody) {
        t->tooLarge = true;
        return 0;  // aborts the transfer
    }
    t->body.insert(t->body.end(), ptr, ptr + len);
    return len;
}

}  // namespace

CurlHttpClient::CurlHttpClient(asio::io_context& mainContext, long timeoutSeconds)
    : main_(mainContext), timeoutSeconds_(timeoutSeconds) {
    static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)initialised;
    worker_ = std::thread([this] { run(); });
}

CurlHttpClient::~CurlHttpClient() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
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
            if (stopping_) return;
            request = std::move(queue_.front());
            queue_.pop_front();
        }
        HttpResult result = perform(request.url);
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        asio::post(main_, [completion = std::move(request.completion), result = std::move(result)]() mutable {
            completion(std::move(result));
        });
    }
}

HttpResult CurlHttpClient::perform(const std::string& url) {
    HttpResult result;
    CURL* curl = curl_easy_init();
    if (!curl) {
        result.error = "Cannot create an HTTP request";
        return result;
    }
    Transfer transfer;
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds_);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    // Lets the destructor abort a transfer in progress.
    curl_easy_setopt(
        curl, CURLOPT_XFERINFOFUNCTION,
        +[](void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
            auto* self = static_cast<CurlHttpClient*>(user);
            std::lock_guard lock(self->mutex_);
            return self->stopping_ ? 1 : 0;
        });
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) {
        result.ok = true;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
        result.body = std::move(transfer.body);
    } else if (transfer.tooLarge) {
        result.error = "The address test answered more than " + std::to_string(kMaxBody) + " bytes";
    } else {
        result.error = errorText[0] ? errorText : curl_easy_strerror(rc);
    }
    curl_easy_cleanup(curl);
    return result;
}

}  // namespace skelv::platform
