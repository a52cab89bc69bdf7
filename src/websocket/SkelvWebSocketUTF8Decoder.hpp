#pragma once
// Incremental UTF-8 validator: a table-driven automaton (state 0 accept,
// 1 reject and sticky, 2..8 inside a sequence). It rejects overlong forms,
// surrogates and code points above U+10FFFF at the first offending byte.

#include <cstddef>
#include <cstdint>

namespace skelv {

inline constexpr std::uint32_t SkelvWebSocketUTF8Accept = 0;
inline constexpr std::uint32_t SkelvWebSocketUTF8Reject = 1;

std::uint32_t SkelvWebSocketUTF8DecoderDecode(std::uint32_t* state, std::uint32_t* codePoint,
                                              std::uint8_t byte);

/// Runs the automaton over a whole chunk; returns the new state (stops early on reject).
std::uint32_t SkelvWebSocketUTF8DecoderDecodeBytes(std::uint32_t* state, std::uint32_t* codePoint,
                                                   const std::uint8_t* bytes, std::size_t length);

/// True when bytes are complete, valid UTF-8.
bool SkelvWebSocketUTF8IsValid(const std::uint8_t* bytes, std::size_t length);

}  // namespace skelv
