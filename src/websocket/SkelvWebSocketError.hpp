#pragma once
// Errors reported by the WebSocket client: a domain, an integer code and a
// human-readable description. Transport errors keep their own domain and code.

#include <cstdint>
#include <string>

namespace skelv {

inline constexpr const char* SkelvWebSocketErrorDomain = "SkelvWebSocketErrorDomain";

struct SkelvWebSocketError {
    std::string domain = SkelvWebSocketErrorDomain;
    std::int64_t code = -1;
    std::string localizedDescription;

    /// An error of SkelvWebSocketErrorDomain; the reason is looked up in the localisation table.
    static SkelvWebSocketError make(std::int64_t code, std::string_view reason);

    bool isWebSocketDomain() const { return domain == SkelvWebSocketErrorDomain; }
};

}  // namespace skelv
