#pragma once
// Compressor of permessage-deflate messages (RFC 7692): one raw DEFLATE stream,
// sync-flushed per message, the 00 00 FF FF tail removed.

#include <zlib.h>

#include <cstdint>
#include <vector>

#include "websocket/SkelvWebSocketError.hpp"

namespace skelv {

class SkelvWebSocketDeflater {
public:
    /// windowBits negated (-15..-9; zlib has no raw 8-bit window), memoryLevel 1..9.
    SkelvWebSocketDeflater(std::int64_t windowBits, std::uint64_t memoryLevel);
    ~SkelvWebSocketDeflater();
    SkelvWebSocketDeflater(const SkelvWebSocketDeflater&) = delete;
    SkelvWebSocketDeflater& operator=(const SkelvWebSocketDeflater&) = delete;

    bool begin(std::vector<std::uint8_t>* buffer, SkelvWebSocketError* error);
    bool appendBytes(const std::uint8_t* bytes, std::size_t length, SkelvWebSocketError* error);
    bool end(SkelvWebSocketError* error);
    void reset();
    bool ensureReady(SkelvWebSocketError* error);

private:
    std::int64_t _windowBits;
    std::uint64_t _memoryLevel;
    z_stream _stream{};
    bool _ready = false;
    std::vector<std::uint8_t>* _buffer = nullptr;
};

}  // namespace skelv
