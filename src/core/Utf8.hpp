#pragma once
// UTF-8 validation shared by the archive reader and writer and the typed-JSON code.

#include <cstddef>
#include <string>
#include <string_view>

namespace skelv::utf8 {

/// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when the bytes there are not
/// one (overlong forms, surrogates and code points above U+10FFFF are not).
inline std::size_t sequenceLength(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = *p;
    if (c < 0x80) return 1;
    std::size_t len = 0;
    if (c >= 0xC2 && c <= 0xDF)
        len = 2;
    else if (c >= 0xE0 && c <= 0xEF)
        len = 3;
    else if (c >= 0xF0 && c <= 0xF4)
        len = 4;
    else
        return 0;
    if (static_cast<std::size_t>(end - p) < len) return 0;
    for (std::size_t i = 1; i < len; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    if (len == 3) {
        const unsigned v = ((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6);
        if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    } else if (len == 4) {
        const unsigned v = ((c & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12);
        if (v < 0x10000 || v > 0x10FFFF) return 0;
    }
    return len;
}

/// s with every byte that does not start a well-formed sequence replaced by U+FFFD.
inline std::string sanitized(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    std::string out;
    out.reserve(s.size());
    while (p < end) {
        const std::size_t len = sequenceLength(p, end);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++p;
        } else {
            out.append(reinterpret_cast<const char*>(p), len);
            p += len;
        }
    }
    return out;
}

/// Whether s is well-formed UTF-8.
inline bool isValid(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const std::size_t len = sequenceLength(p, end);
        if (len == 0) return false;
        p += len;
    }
    return true;
}

}  // namespace skelv::utf8
