#pragma once
// Decompressor of permessage-deflate messages (RFC 7692): one raw DEFLATE stream,
// kept across messages unless the sender resets its context.

#include <zlib.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "websocket/SkelvWebSocketError.hpp"

namespace skelv {

class SkelvWebSocketInflater {
public:
    /// windowBits is negated (-15..-8): negative selects raw DEFLATE.
    explicit SkelvWebSocketInflater(std::int64_t windowBits);
    ~SkelvWebSocketInflater();
    SkelvWebSocketInflater(const SkelvWebSocketInflater&) = delete;
    SkelvWebSocketInflater& operator=(const SkelvWebSocketInflater&) = delete;

    /// Output of the following appends goes to the end of buffer.
    bool begin(std::vector<std::uint8_t>* buffer, SkelvWebSocketError* error);
    bool appendBytes(const std::uint8_t* bytes, std::size_t length, SkelvWebSocketError* error);
    /// Feeds the 00 00 FF FF tail that the sender stripped from the message.
    bool end(SkelvWebSocketError* error);
    void reset();
    bool ensureReady(SkelvWebSocketError* error);

    /// Output beyond this many bytes in the destination fails with 1009 (0 = no limit).
    void setMaxOutputLength(std::uint64_t length) { _maxOutputLength = length; }
    std::int64_t windowBits() const { return _windowBits; }

private:
    std::int64_t _windowBits;
    std::array<std::uint8_t, 16384> _chunkBuffer{};
    z_stream _stream{};
    bool _ready = false;
    std::vector<std::uint8_t>* _buffer = nullptr;
    std::uint64_t _maxOutputLength = 0;
    bool _streamEnded = false;  // the message's final block was read
};

}  // namespace skelv
