/*
 * Runs one blocking GET on a fresh curl easy handle. The first call sets up curl for the whole
 * process; each call then limits protocols, redirects and time, gathers the body through onData up
 * to maxBody, and can poll the optional abort callback through the progress hook. A transfer ends
 * in one of three ways: body too large, curl failure, or a completed response.
 */
#include "platform/linux/HttpGet.hpp"

#include <curl/curl.h>

#include <mutex>

namespace skelv::platform {
namespace {

struct Transfer {
    const HttpGetOptions* options = nullptr;
    std::string body;
    bool tooLarge = false;
};

std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    // With maxBody 65536, a body of 60000 bytes and a chunk of 8000, the total would be 68000, so
    // the transfer is stopped; the partial body is discarded.
    if (t->body.size() + bytes > t->options->maxBody) {
        t->tooLarge = true;
        return 0;  // makes curl stop with a write error
    }
    t->body.append(data, bytes);
    return bytes;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* t = static_cast<const Transfer*>(user);
    // A nonzero return makes curl abandon the transfer with an error code.
    return t->options->abort && t->options->abort() ? 1 : 0;
}

}  // namespace

HttpGetResult httpGet(const std::string& url, const HttpGetOptions& options) {
    static std::once_flag once;
    // curl_global_init runs once per process, on whichever thread calls first, before any handle
    // is created.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    HttpGetResult result;
    CURL* curl = curl_easy_init();
    if (!curl) {
        result.error = "cannot create an HTTP request";
        return result;
    }
    Transfer transfer;
    transfer.options = &options;
    // curl writes its detailed message here; the buffer must outlive curl_easy_perform.
    char errorText[CURL_ERROR_SIZE] = {};
    const long timeoutMs = static_cast<long>(options.timeout.count());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // Stops curl from using signals for time-outs, which matters because calls run on worker
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    // The connect limit is the same as the total limit, so the total limit always governs.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "skelvd/4.0.4");
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    if (options.abort) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    }
    const CURLcode code = curl_easy_perform(curl);
    // The status is read even on failure; it stays 0 when no response arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_easy_cleanup(curl);

    // Checked before the curl code, because an oversized body shows up there only as a write
    // error.
    if (transfer.tooLarge) {
        result.error = "the answer is larger than " + std::to_string(options.maxBody) + " bytes";
    } else if (code != CURLE_OK) {
        // curl's detailed text is preferred, with the generic text for the code as a fallback.
        result.error = errorText[0] ? errorText : curl_easy_strerror(code);
    } else {
        result.completed = true;
        result.body = std::move(transfer.body);
    }
    return result;
}

}  // namespace skelv::platform
