/*
 * Validates UTF-8 incrementally with a table-driven automaton that is built at compile time.
 * makeTable() fills a single 400-entry array. Entries 0 to 255 map each byte to a class, and the
 * 144 entries after them hold the next state for each of 9 states and 16 class slots. Decode()
 * looks up the byte's class, folds the byte into the code point and moves to the next state.
 * DecodeBytes() runs Decode() over a chunk with an ASCII fast path, and IsValid() checks that a
 * whole buffer ends in state 0.
 */
#include "websocket/SkelvWebSocketUTF8Decoder.hpp"

#include <array>
#include <cstring>

namespace skelv {
namespace {

constexpr std::array<std::uint8_t, 400> makeTable() {
    std::array<std::uint8_t, 400> t{};
    auto classes = [&](int from, int to, std::uint8_t cls) {
        for (int b = from; b <= to; ++b) t[static_cast<std::size_t>(b)] = cls;
    };
    classes(0x00, 0x7F, 0);
    classes(0x80, 0x8F, 1);
    classes(0x90, 0x9F, 9);
    classes(0xA0, 0xBF, 7);
    classes(0xC0, 0xC1, 8);
    classes(0xC2, 0xDF, 2);
    classes(0xE0, 0xE0, 10);
    classes(0xE1, 0xEC, 3);
    classes(0xED, 0xED, 4);
    classes(0xEE, 0xEF, 3);
    classes(0xF0, 0xF0, 11);
    classes(0xF1, 0xF3, 6);
    classes(0xF4, 0xF4, 5);
    classes(0xF5, 0xFF, 8);
    constexpr std::uint8_t rows[9][12] = {
        {0, 1, 2, 3, 5, 8, 7, 1, 1, 1, 4, 6},
        {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
        {1, 0, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1},
        {1, 2, 1, 1, 1, 1, 1, 2, 1, 2, 1, 1},
        {1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1},
        {1, 2, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1},
        {1, 1, 1, 1, 1, 1, 1, 3, 1, 3, 1, 1},
        {1, 3, 1, 1, 1, 1, 1, 3, 1, 3, 1, 1},
        {1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    };
    for (std::size_t s = 0; s < 9; ++s) {
        // Rows are padded to 16 so the index is state*16+class. The highest class assigned above
        // is 11, so the padding columns are never reached.
        for (std::size_t c = 0; c < 16; ++c) t[256 + s * 16 + c] = c < 12 ? rows[s][c] : 1;
    }
    return t;
}

constexpr auto utf8_validator_table = makeTable();

}  // namespace

std::uint32_t SkelvWebSocketUTF8DecoderDecode(std::uint32_t* state, std::uint32_t* codePoint,
                                              std::uint8_t byte) {
    // In the accept state a new sequence starts and the byte is masked by its class. Inside a
    // sequence, the low 6 bits are shifted in instead. For 0x41, the class is 0, 0xFF>>0 keeps the
    // whole byte, and rows[0][0] returns the state to 0.
    const std::uint32_t cls = utf8_validator_table[byte];
    *codePoint = *state != SkelvWebSocketUTF8Accept ? (byte & 0x3Fu) | (*codePoint << 6)
                                                     : (0xFFu >> cls) & byte;
    *state = utf8_validator_table[256 + *state * 16 + cls];
    return *state;
}

std::uint32_t SkelvWebSocketUTF8DecoderDecodeBytes(std::uint32_t* state, std::uint32_t* codePoint,
                                                   const std::uint8_t* bytes, std::size_t length) {
    std::size_t i = 0;
    while (i < length) {
        // ASCII runs dominate real text: skip 8 bytes at a time while between characters.
        if (*state == SkelvWebSocketUTF8Accept) {
            // memcpy avoids an unaligned read. A word with no high bit set is 8 ASCII bytes, each
            // of class 0, which leave state 0 unchanged, so they can be skipped together.
            while (i + 8 <= length) {
                std::uint64_t word;
                std::memcpy(&word, bytes + i, 8);
                if (word & 0x8080808080808080ull) break;
                i += 8;
            }
            // Input that ends on skipped words leaves the state at accept.
            if (i == length) break;
        }
        // Returns at the first rejection. Row 1 maps every class back to 1, so the rejected state
        // would never change anyway.
        if (SkelvWebSocketUTF8DecoderDecode(state, codePoint, bytes[i]) == SkelvWebSocketUTF8Reject) {
            return *state;
        }
        ++i;
    }
    return *state;
}

bool SkelvWebSocketUTF8IsValid(const std::uint8_t* bytes, std::size_t length) {
    // A fresh decoder: a sequence cut off at the end leaves a state other than 0, so the buffer
    // fails.
    std::uint32_t state = 0;
    std::uint32_t codePoint = 0;
    return SkelvWebSocketUTF8DecoderDecodeBytes(&state, &codePoint, bytes, length) ==
           SkelvWebSocketUTF8Accept;
}

}  // namespace skelv
