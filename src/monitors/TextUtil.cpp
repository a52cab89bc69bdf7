/*
 * Checks UTF-8 by decoding each multi-byte sequence from its lead byte and continuation bytes,
 * then rejecting overlong forms, surrogates and values above U+10FFFF. utf8String copies the bytes
 * only after they pass this check.
 */
#include "monitors/TextUtil.hpp"

namespace skelv {

bool isValidUtf8(std::span<const std::uint8_t> b) {
    std::size_t i = 0;
    const std::size_t n = b.size();
    while (i < n) {
        const std::uint8_t c = b[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            // A stray continuation byte (10xxxxxx) or a lead byte from F8 to FF starts no valid
            // sequence.
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b[i + k] & 0x3F);
        }
        // Overlong forms are rejected: C0 80 decodes to 0 with length 2, which is below 0x80.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
        // F4 90 80 80 decodes to 0x110000, which is beyond the Unicode range; ED A0 80 decodes to
        // 0xD800, which is a surrogate.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::optional<std::string> utf8String(std::span<const std::uint8_t> bytes) {
    if (!isValidUtf8(bytes)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace skelv
