/*
 * Wraps one zlib raw-deflate stream. ensureReady sets the stream up on first use, and it then
 * keeps its window across messages until reset. Each message runs begin, which points the stream
 * at a caller-owned output vector, then appendBytes, which sync-flushes all input into that
 * vector, then end, which trims the flush tail. reset frees the zlib state, so the next
 * ensureReady starts with an empty window.
 */
#include "websocket/SkelvWebSocketDeflater.hpp"

#include <algorithm>
#include <cassert>

namespace skelv {

SkelvWebSocketDeflater::SkelvWebSocketDeflater(std::int64_t windowBits, std::uint64_t memoryLevel)
    : _windowBits(windowBits), _memoryLevel(memoryLevel) {
    assert(windowBits >= -15 && windowBits <= -1 && "windowBits must be between -15 and -1");
    assert(memoryLevel >= 1 && memoryLevel <= 9 && "memory level must be between 1 and 9");
}

SkelvWebSocketDeflater::~SkelvWebSocketDeflater() { reset(); }

bool SkelvWebSocketDeflater::ensureReady(SkelvWebSocketError* error) {
    if (_ready) return true;
    // A zeroed stream leaves zalloc, zfree and opaque null, so zlib falls back to its default
    // allocator.
    _stream = z_stream{};
    if (deflateInit2(&_stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, static_cast<int>(_windowBits),
                     static_cast<int>(_memoryLevel), Z_FIXED) != Z_OK) {
        if (error) *error = SkelvWebSocketError::make(1002, "Failed to initialize deflate stream");
        return false;
    }
    _ready = true;
    return true;
}

bool SkelvWebSocketDeflater::begin(std::vector<std::uint8_t>* buffer, SkelvWebSocketError* error) {
    assert(buffer && "buffer");
    if (!ensureReady(error)) return false;
    _buffer = buffer;
    return true;
}

bool SkelvWebSocketDeflater::appendBytes(const std::uint8_t* bytes, std::size_t length,
                                         SkelvWebSocketError* /*error*/) {
    assert(length > 0 && "length");
    assert(_ready && _buffer);
    _stream.next_in = const_cast<Bytef*>(bytes);
    _stream.avail_in = static_cast<uInt>(length);
    // Deflate straight into the destination's spare room; grow it when full.
    for (;;) {
        const std::size_t used = _buffer->size();
        // Room for slightly incompressible input in one step, without zero-filling far more.
        const std::size_t want = std::min<std::size_t>(_stream.avail_in + _stream.avail_in / 8 + 64, 1u << 20);
        // Spare capacity left over from an earlier step or message is always used, so a vector
        // that already grew is not reallocated.
        const std::size_t room = std::max(want, _buffer->capacity() - used);
        _buffer->resize(used + room);
        _stream.next_out = _buffer->data() + used;
        _stream.avail_out = static_cast<uInt>(room);
        deflate(&_stream, Z_SYNC_FLUSH);
        // Shrinks back to what deflate wrote, so the vector never keeps unwritten padding between
        // steps or after return.
        _buffer->resize(used + room - _stream.avail_out);
        // Output room left after a flushing deflate call means all input was consumed and the
        // flush finished. A full buffer loops to grow it again.
        if (_stream.avail_out != 0) return true;
    }
}

bool SkelvWebSocketDeflater::end(SkelvWebSocketError* /*error*/) {
    // Output of four bytes or fewer holds nothing but the tail, so the buffer is emptied.
    if (_buffer->size() <= 4) {
        _buffer->clear();
    } else {
        _buffer->resize(_buffer->size() - 4);
    }
    return true;
}

void SkelvWebSocketDeflater::reset() {
    if (!_ready) return;
    _buffer = nullptr;
    deflateEnd(&_stream);
    _stream = z_stream{};
    _ready = false;
}

}  // namespace skelv
