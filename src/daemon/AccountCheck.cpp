#include "daemon/AccountCheck.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <limits>
#include <mutex>
#include <vector>

namespace skelv {
namespace {

constexpr std::size_t kMaxBodyBytes = 64 * 1024;

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

struct BodySink {
    std::string body;
    bool tooLarge = false;
};

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    std::size_t bytes = size * count;
    if (sink->body.size() + bytes > kMaxBodyBytes) {
        sink->tooLarge = true;
        return 0;  // makes curl stop with a write error
    }
    sink->body.append(data, bytes);
    return bytes;
}

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

AccountCheckReply parseAccountCheckReply(std::string_view body) {
    std::string text;
    text.reserve(body.size());
    for (char c : body)
        if (c != '\n') text.push_back(c);

    AccountCheckReply reply;
    if (text == "0") {
        reply.kind = AccountCheckReply::Kind::NoAccount;
        return reply;
    }
    std::vector<std::string_view> fields = split(text, ';');
    if (fields.size() < 3) {
        reply.problem = "expected \"0\" or host;port;version, got \"" + text.substr(0, 80) + "\"";
        return reply;
    }
    std::string_view host = fields[0];
    if (host.empty() || host.find_first_of(" \t\r/?#@\\") != std::string_view::npos) {
        reply.problem = "unusable host \"" + std::string(host.substr(0, 80)) + "\"";
        return reply;
    }
    std::int64_t port = versionComponentValue(fields[1]);
    if (port < 1 || port > 65535) {
        reply.problem = "unusable port \"" + std::string(fields[1].substr(0, 20)) + "\"";
        return reply;
    }
    reply.kind = AccountCheckReply::Kind::Server;
    reply.host = std::string(host);
    reply.port = port;
    reply.acceptedVersion = std::string(fields[2]);
    return reply;
}

std::int64_t versionComponentValue(std::string_view component) {
    std::int64_t value = 0;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    for (char c : component) {
        if (c < '0' || c > '9') break;
        int digit = c - '0';
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    return value;
}

bool isVersionAccepted(std::string_view ownVersion, std::string_view requiredVersion) {
    std::vector<std::string_view> own = split(ownVersion, '.');
    std::vector<std::string_view> required = split(requiredVersion, '.');
    if (own.size() < required.size()) return false;
    std::size_t compared = std::min<std::size_t>(required.size(), 2);
    for (std::size_t i = 0; i < compared; ++i)
        if (versionComponentValue(own[i]) != versionComponentValue(required[i])) return false;
    return true;
}

std::string percentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
    }
    return out;
}

std::string accountCheckBaseURL() {
    const char* env = std::getenv(kAccountCheckURLVariable);
    return env && *env ? std::string(env) : std::string(kDefaultAccountCheckBaseURL);
}

std::string accountCheckURL(std::string_view baseURL, std::string_view email) {
    while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
    return std::string(baseURL) + kAccountCheckPath + "?Account=" + percentEncode(email);
}

HTTPFetchResult fetchURL(const std::string& url, std::chrono::milliseconds timeout) {
    initCurlOnce();
    HTTPFetchResult result;
    CURL* curl = curl_easy_init();
    if (!curl) {
        result.error = "cannot create an HTTP request";
        return result;
    }
    BodySink sink;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    long timeoutMs = static_cast<long>(timeout.count());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "skelvd/4.0.4");
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);

    CURLcode code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.statusCode);
    curl_easy_cleanup(curl);

    if (sink.tooLarge) {
        result.error = "the reply is larger than " + std::to_string(kMaxBodyBytes) + " bytes";
    } else if (code != CURLE_OK) {
        result.error = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
    } else if (result.statusCode < 200 || result.statusCode >= 300) {
        result.error = "HTTP status " + std::to_string(result.statusCode);
    } else {
        result.ok = true;
        result.body = std::move(sink.body);
    }
    return result;
}

}  // namespace skelv
