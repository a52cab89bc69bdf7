#pragma once
// The upgrade request a socket is created with: URL, extra header fields and the
// time-out of the opening handshake.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace skelv {

/// The parts of a ws/wss/http/https URL the client needs.
struct SkelvURL {
    std::string scheme;  // lower case
    std::string host;    // without brackets for IPv6 literals
    std::optional<std::uint16_t> port;
    std::string resource;  // path and query, "/" when empty

    /// nullopt for text that is not an absolute URL with a host.
    static std::optional<SkelvURL> parse(const std::string& text);
    bool isSecure() const { return scheme == "https" || scheme == "wss"; }
    /// Host as written in a Host field: brackets around IPv6 literals.
    std::string hostForHeader() const;
};

struct SkelvWebSocketRequest {
    std::string url;
    /// Sent after the fields the client sets; a field of the same name replaces its value.
    std::vector<std::pair<std::string, std::string>> headers;
    /// Seconds the opening handshake may take; 0 waits for ever.
    double timeoutInterval = 60;

    /// The value of the first field named name (case-insensitive).
    std::optional<std::string> valueForHeader(std::string_view name) const;
};

}  // namespace skelv
