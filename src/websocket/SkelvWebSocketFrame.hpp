#pragma once
// RFC 6455 section 5.2 frame record, opcodes and close-code validity.

#include <array>
#include <cstdint>

namespace skelv {

enum SkelvWebSocketOpCode : std::uint8_t {
    SkelvWebSocketOpCodeContinuation = 0,
    SkelvWebSocketOpCodeText = 1,
    SkelvWebSocketOpCodeBinary = 2,
    SkelvWebSocketOpCodeClose = 8,
    SkelvWebSocketOpCodePing = 9,
    SkelvWebSocketOpCodePong = 10,
};

inline bool SkelvWebSocketOpCodeIsValid(std::uint8_t opcode) {
    return opcode <= 2 || (opcode >= 8 && opcode <= 10);
}
inline bool SkelvWebSocketOpCodeIsControl(std::uint8_t opcode) { return opcode >= 8 && opcode <= 10; }

/// Codes a peer may put in a close frame (RFC 6455 section 7.4).
inline bool SkelvWebSocketCloseCodeIsValid(std::int64_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
           (code >= 3000 && code <= 4999);
}

/// One frame being read. Data frames of a message write into the driver's message
/// buffer, a control frame into its own.
struct SkelvWebSocketFrame {
    bool fin = false;
    bool rsv1 = false;
    bool rsv2 = false;
    bool rsv3 = false;
    std::uint8_t opcode = 0;
    bool masked = false;
    std::uint64_t payloadLength = 0;
    bool control = false;
    std::uint64_t headerExtraLength = 0;
    std::array<std::uint8_t, 4> maskKey{};
    std::uint32_t maskOffset = 0;
    std::uint64_t payloadRemainingLength = 0;
};

}  // namespace skelv
