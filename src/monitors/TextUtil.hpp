#pragma once
// Small text helpers shared by the collectors.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace skelv {

/// Whether bytes form valid UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool isValidUtf8(std::span<const std::uint8_t> bytes);
inline bool isValidUtf8(std::string_view s) {
    return isValidUtf8({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

/// The bytes as text, or nothing when they are not valid UTF-8.
std::optional<std::string> utf8String(std::span<const std::uint8_t> bytes);

}  // namespace skelv
