/*
 * Builds SkelvWebSocketError values in the WebSocket domain, running the reason through the
 * localisation lookup before storing it.
 */
#include "websocket/SkelvWebSocketError.hpp"

#include "core/Localization.hpp"

namespace skelv {

SkelvWebSocketError SkelvWebSocketError::make(std::int64_t code, std::string_view reason) {
    return SkelvWebSocketError{SkelvWebSocketErrorDomain, code, SkelvLocalizedString(reason)};
}

}  // namespace skelv
