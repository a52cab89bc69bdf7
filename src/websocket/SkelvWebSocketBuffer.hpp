#pragma once
// Growable byte buffer with a read offset. Consuming only moves the offset;
// consumed bytes are dropped in bulk by compact(), so a stream of small reads
// never copies per read.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace skelv {

class SkelvWebSocketBuffer {
public:
    bool hasBytesAvailable() const { return _data.size() > static_cast<std::size_t>(_offset); }
    std::size_t bytesAvailable() const {
        return hasBytesAvailable() ? _data.size() - static_cast<std::size_t>(_offset) : 0;
    }

    void appendData(std::span<const std::uint8_t> data) { appendBytes(data.data(), data.size()); }
    void appendBytes(const void* bytes, std::size_t length);

    /// First unread byte.
    const std::uint8_t* bytes() const { return _data.data() + _offset; }
    std::uint8_t* mutableBytes() { return _data.data() + _offset; }
    /// The whole storage, consumed prefix included.
    const std::vector<std::uint8_t>& data() const { return _data; }

    std::int64_t offset() const { return _offset; }
    /// Callers keep 0 <= offset <= storage length.
    void setOffset(std::int64_t offset) { _offset = offset; }

    std::uint64_t compactionLength() const { return _compactionLength; }
    void setCompactionLength(std::uint64_t length) { _compactionLength = length; }

    /// Drops the consumed prefix when more than compactionLength bytes and more
    /// than half of the storage were consumed.
    void compact();
    void reset();

private:
    std::vector<std::uint8_t> _data;
    std::int64_t _offset = 0;
    std::uint64_t _compactionLength = 4096;
};

}  // namespace skelv
