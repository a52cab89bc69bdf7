/*
 * Parses URL text into the scheme, host, optional port and resource that the client sends, and
 * looks up request header fields by name. parse() splits on "://" and cuts the authority at the
 * first '/', '?' or '#'. It drops any fragment and any user info, and handles bracketed IPv6 hosts
 * apart from plain host:port. An empty scheme or host, an unclosed bracket, or a port that is not
 * all digits up to 65535 yields nullopt.
 */
#include "websocket/SkelvWebSocketRequest.hpp"

#include <algorithm>
#include <charconv>
#include <strings.h>

namespace skelv {

std::optional<SkelvURL> SkelvURL::parse(const std::string& text) {
    SkelvURL url;
    const auto schemeEnd = text.find("://");
    if (schemeEnd == std::string::npos || schemeEnd == 0) return std::nullopt;
    url.scheme = text.substr(0, schemeEnd);
    std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string rest = text.substr(schemeEnd + 3);
    const auto authorityEnd = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, authorityEnd);
    std::string resource = authorityEnd == std::string::npos ? std::string() : rest.substr(authorityEnd);
    if (const auto hash = resource.find('#'); hash != std::string::npos) resource.resize(hash);
    if (resource.empty() || resource[0] != '/') resource = "/" + resource;
    url.resource = resource;
    // User info up to the last '@' is dropped, so "u:p@h:80" leaves "h:80".
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    std::string portText;
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        url.host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            portText = after.substr(1);
        }
    } else {
        // With no colon, rfind gives npos and substr keeps the whole authority as the host. "h:"
        // gives an empty port text and so no port.
        const auto colon = authority.rfind(':');
        url.host = authority.substr(0, colon);
        if (colon != std::string::npos) portText = authority.substr(colon + 1);
    }
    if (url.host.empty()) return std::nullopt;
    if (!portText.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
        // The end check rejects trailing characters such as "80x", and the range check rejects
        // "70000". Empty port text never gets here.
        if (ec != std::errc() || end != portText.data() + portText.size() || value > 65535) {
            return std::nullopt;
        }
        url.port = static_cast<std::uint16_t>(value);
    }
    return url;
}

std::string SkelvURL::hostForHeader() const {
    // A host holding any colon is written in brackets, as an IPv6 literal needs in a Host field.
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::optional<std::string> SkelvWebSocketRequest::valueForHeader(std::string_view name) const {
    // The length check comes first so strncasecmp compares whole names. The first match wins, so a
    // later field of the same name is never returned.
    for (const auto& [n, v] : headers) {
        if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
    }
    return std::nullopt;
}

}  // namespace skelv
