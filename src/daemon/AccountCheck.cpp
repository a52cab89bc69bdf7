/*
 * Implements the hosted account check: it builds the request URL from a base and the
 * percent-encoded e-mail, fetches it with a bounded GET, then parses and judges the reply. A
 * caller takes accountCheckBaseURL (or a base of its own), passes accountCheckURL's result to
 * fetchURL, gives a successful body to parseAccountCheckReply, and checks the reply's version with
 * isVersionAccepted. versionComponentValue serves both port parsing and version comparison, so
 * both read only leading digits.
 */
#include "daemon/AccountCheck.hpp"

#include <cstdlib>
#include <limits>
#include <vector>

#include "platform/linux/HttpGet.hpp"

namespace skelv {
namespace {

constexpr std::size_t kMaxBodyBytes = 64 * 1024;

// Always yields at least one part: empty text gives one empty part, and "a;;b;" gives "a", "",
// "b", "".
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

}  // namespace

AccountCheckReply parseAccountCheckReply(std::string_view body) {
    std::string text;
    text.reserve(body.size());
    // Only line feeds are dropped, so "0\n" counts as no account, while a carriage return stays
    // and makes "0\r" malformed.
    for (char c : body)
        if (c != '\n') text.push_back(c);

    AccountCheckReply reply;
    if (text == "0") {
        reply.kind = AccountCheckReply::Kind::NoAccount;
        return reply;
    }
    std::vector<std::string_view> fields = split(text, ';');
    // Fields past the third are ignored; "relay.lan;9001;4.0;x" gives host relay.lan, port 9001,
    // version 4.0.
    if (fields.size() < 3) {
        reply.problem = "expected \"0\" or host;port;version, got \"" + text.substr(0, 80) + "\"";
        return reply;
    }
    std::string_view host = fields[0];
    if (host.empty() || host.find_first_of(" \t\r/?#@\\") != std::string_view::npos) {
        reply.problem = "unusable host \"" + std::string(host.substr(0, 80)) + "\"";
        return reply;
    }
    // Only leading digits count, so "9001x" is port 9001, while "" or "x9001" reads 0 and is
    // rejected.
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
        // Saturates instead of overflowing; once at the maximum the value stays there, since no
        // further digit passes the test.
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
        // The unsigned byte keeps both nibble indexes inside kHex for bytes of 0x80 and above; a
        // space becomes %20 and UTF-8 "é" becomes %C3%A9.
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
    platform::HttpGetOptions options;
    options.timeout = timeout;
    options.maxBody = kMaxBodyBytes;
    platform::HttpGetResult got = platform::httpGet(url, options);
    HTTPFetchResult result;
    // The status is kept even on failure, and the body only on a 2xx answer.
    result.statusCode = got.status;
    if (!got.completed) {
        result.error = std::move(got.error);
    } else if (got.status < 200 || got.status >= 300) {
        result.error = "HTTP status " + std::to_string(got.status);
    } else {
        result.ok = true;
        result.body = std::move(got.body);
    }
    return result;
}

}  // namespace skelv
