/*
 * Wraps a zlib inflate stream that decodes permessage-deflate messages into a byte vector owned by
 * the caller. Each message runs begin(), then appendBytes() for each payload chunk, then end().
 * end() feeds the stripped 00 00 FF FF tail unless the stream already ended. ensureReady() creates
 * the zlib stream on first use, and the stream lasts across messages until reset(), so the window
 * carries over from one message to the next. Output is produced in 16384-byte chunks through
 * _chunkBuffer and checked against the optional output cap before it is appended.
 */
#include "websocket/SkelvWebSocketInflater.hpp"

#include <cassert>
#include <cstring>

namespace skelv {

SkelvWebSocketInflater::SkelvWebSocketInflater(std::int64_t windowBits) : _windowBits(windowBits) {
    reset();
}

SkelvWebSocketInflater::~SkelvWebSocketInflater() { reset(); }

bool SkelvWebSocketInflater::ensureReady(SkelvWebSocketError* error) {
    if (_ready) return true;
    _stream = z_stream{};
    // A failure leaves _ready false, so a later begin() tries the initialisation again.
    if (inflateInit2(&_stream, static_cast<int>(_windowBits)) != Z_OK) {
        if (error) *error = SkelvWebSocketError::make(1002, "Failed to initialize inflate stream");
        return false;
    }
    _ready = true;
    return true;
}

bool SkelvWebSocketInflater::begin(std::vector<std::uint8_t>* buffer, SkelvWebSocketError* error) {
    assert(buffer && "buffer");
    if (!ensureReady(error)) return false;
    // Only the pointer is kept, so the vector must outlive every append and the end() of this
    // message.
    _buffer = buffer;
    return true;
}

bool SkelvWebSocketInflater::appendBytes(const std::uint8_t* bytes, std::size_t length,
                                         SkelvWebSocketError* error) {
    assert(length > 0 && "length");
    assert(_ready && _buffer);
    if (_streamEnded) return true;  // rest of a message after its final block
    _stream.next_in = const_cast<Bytef*>(bytes);
    _stream.avail_in = static_cast<uInt>(length);
    // A completely filled chunk may mean more output is pending, so inflate runs again on the same
    // input until a chunk comes back with room left.
    for (;;) {
        _stream.next_out = _chunkBuffer.data();
        _stream.avail_out = static_cast<uInt>(_chunkBuffer.size());
        const int result = inflate(&_stream, Z_SYNC_FLUSH);
        if (result == Z_NEED_DICT || result == Z_DATA_ERROR || result == Z_MEM_ERROR) {
            if (error) *error = SkelvWebSocketError::make(1002, "Failed to inflate bytes");
            return false;
        }
        const std::size_t produced = _chunkBuffer.size() - _stream.avail_out;
        // The cap counts the whole destination, including bytes already in it. For example, with a
        // cap of 100, a buffer of 90 and 20 bytes produced, 110 exceeds 100, so the call fails
        // before anything is appended.
        if (_maxOutputLength != 0 && _buffer->size() + produced > _maxOutputLength) {
            if (error) *error = SkelvWebSocketError::make(1009, "Message too big");
            return false;
        }
        _buffer->insert(_buffer->end(), _chunkBuffer.data(), _chunkBuffer.data() + produced);
        if (result == Z_STREAM_END) {
            // A sender may end a message with a final (BFINAL) block; its next message starts
            // a new stream. Without this reset every later message would inflate to nothing.
            inflateReset(&_stream);
            _streamEnded = true;
            return true;
        }
        // Room left in the chunk means inflate had no more output for this input.
        if (_stream.avail_out != 0) return true;
    }
}

bool SkelvWebSocketInflater::end(SkelvWebSocketError* error) {
    static constexpr std::uint8_t tail[4] = {0x00, 0x00, 0xFF, 0xFF};
    // The tail is skipped after a final block, and the flag is cleared so the next message is
    // inflated normally.
    if (_streamEnded) {
        _streamEnded = false;
        return true;
    }
    return appendBytes(tail, sizeof tail, error);
}

void SkelvWebSocketInflater::reset() {
    // Does nothing when no stream exists, so the destructor after an explicit reset() does not end
    // the stream a second time.
    if (!_ready) return;
    _buffer = nullptr;
    inflateEnd(&_stream);
    _stream = z_stream{};
    _ready = false;
    _streamEnded = false;
}

}  // namespace skelv
