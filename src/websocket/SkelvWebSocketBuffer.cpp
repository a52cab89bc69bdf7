/*
 * Holds bytes behind a read offset: appends go to the end, and the consumed prefix is erased only
 * when compact's two thresholds are both passed.
 */
#include "websocket/SkelvWebSocketBuffer.hpp"

#include <cstring>

namespace skelv {

void SkelvWebSocketBuffer::appendBytes(const void* bytes, std::size_t length) {
    if (length == 0) return;
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    _data.insert(_data.end(), p, p + length);
}

void SkelvWebSocketBuffer::compact() {
    const auto offset = static_cast<std::uint64_t>(_offset);
    // With the default 4096 and 10000 stored bytes, an offset of 5000 keeps the prefix because
    // 5000 is not above 5000, while 6000 erases it.
    if (offset > _compactionLength && offset > _data.size() / 2) {
        _data.erase(_data.begin(), _data.begin() + static_cast<std::ptrdiff_t>(offset));
        _offset = 0;
    }
}

void SkelvWebSocketBuffer::reset() {
    _data.clear();
    _offset = 0;
}

}  // namespace skelv
