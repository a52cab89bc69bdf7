/*
 * Checks a binary property list from its 32-byte trailer and offset table without building any
 * objects. Each reference is turned into an offset, and the object's marker and length are checked
 * against the bytes that lie before the offset table. Containers are followed depth-first, and
 * each object's expanded node count and payload byte count are stored once, so a shared object
 * adds its stored totals instead of being walked again. Both totals are checked against the caps
 * after every child. A final pass records which elements of the top dictionary's "$objects" array
 * were written as 16-byte integers or 4-byte reals.
 */
#include "core/BinaryPlistScan.hpp"

#include <algorithm>
#include <cstring>

namespace skelv {
namespace {

// Reads n bytes as a big-endian unsigned integer; callers pass 1 to 8. For example, bytes 01 02
// with n = 2 give 258.
std::uint64_t readBE(const std::uint8_t* p, unsigned n) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Two lowercase hex digits for error messages: the marker 0x7A becomes "0x7a".
std::string hex(std::uint8_t b) {
    const char* digits = "0123456789abcdef";
    return std::string("0x") + digits[b >> 4] + digits[b & 0x0F];
}

// A sum that would wrap stays at UINT64_MAX, which still exceeds any cap, so the comparisons in
// visit keep working.
std::uint64_t satAdd(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

struct Object {
    std::uint8_t marker = 0;
    std::uint64_t start = 0;    // first byte after marker and length
    std::uint64_t length = 0;   // element count, or byte count for scalars
    // Counts toward the byte cap; it is non-zero only for the byte and two-byte-unit string kinds
    // (high nibbles 0x4, 0x5 and 0x6).
    std::uint64_t payload = 0;  // string/data bytes
};

class Scanner {
public:
    Scanner(std::span<const std::uint8_t> b, unsigned maxDepth, std::uint64_t maxNodes,
            std::uint64_t maxBytes, std::string& error)
        : b_(b), maxDepth_(maxDepth), maxNodes_(maxNodes), maxBytes_(maxBytes), error_(error) {}

    bool run(BinaryPlistScan& result);

private:
    // Only the first message is kept; callers further up just return false, so the error names the
    // place where the check failed.
    bool fail(std::string msg) {
        if (error_.empty()) error_ = std::move(msg);
        return false;
    }
    bool offsetOf(std::uint64_t ref, std::uint64_t& off);
    bool parse(std::uint64_t ref, Object& o);
    bool visit(std::uint64_t ref, unsigned depth);
    // Reference i of a container is a refSize_-byte big-endian integer at start + i * refSize_;
    // parse has already checked that these bytes lie before the offset table.
    std::uint64_t refAt(const Object& o, std::uint64_t i) const {
        return readBE(b_.data() + o.start + i * refSize_, refSize_);
    }
    bool asciiEquals(std::uint64_t ref, std::string_view s);

    std::span<const std::uint8_t> b_;
    unsigned maxDepth_;
    std::uint64_t maxNodes_, maxBytes_;
    std::string& error_;

    // offsetSize_ and refSize_ come from the trailer; count_ is the number of objects, top_ the
    // root index and table_ the position of the offset table.
    unsigned offsetSize_ = 0, refSize_ = 0;
    std::uint64_t count_ = 0, top_ = 0, table_ = 0;
    // Active marks objects on the current path, so a reference back to one of them is a cycle;
    // Done lets later references reuse the stored totals.
    enum : std::uint8_t { Unseen, Active, Done };
    std::vector<std::uint8_t> state_;
    std::vector<std::uint64_t> nodes_, bytes_;
};

// An object must start after the 8-byte header and before the offset table, so every later read by
// parse falls inside [8, table_).
bool Scanner::offsetOf(std::uint64_t ref, std::uint64_t& off) {
    if (ref >= count_)
        return fail("property list refers to object " + std::to_string(ref) + " of " +
                    std::to_string(count_));
    off = readBE(b_.data() + table_ + ref * offsetSize_, offsetSize_);
    if (off < 8 || off >= table_)
        return fail("property list object " + std::to_string(ref) + " lies outside the data");
    return true;
}

bool Scanner::parse(std::uint64_t ref, Object& o) {
    std::uint64_t off;
    if (!offsetOf(ref, off)) return false;
    // Object bytes may not run into the offset table; every length check measures against this
    // end.
    const std::uint64_t end = table_;
    o.marker = b_[off];
    const std::uint8_t high = o.marker >> 4, low = o.marker & 0x0F;
    std::uint64_t pos = off + 1;
    // The low nibble is the count unless it is 0xF; then an integer object with marker 0x10 to
    // 0x13 follows, holding a 1, 2, 4 or 8-byte big-endian count. Bytes 5F 10 14 give a 20-byte
    // object whose bytes begin after those three.
    auto lengthField = [&](std::uint64_t& len) {
        len = low;
        if (low != 0x0F) return true;
        if (pos >= end) return fail("truncated property list");
        const std::uint8_t m = b_[pos];
        if ((m >> 4) != 0x1 || (m & 0x0F) > 3) return fail("malformed length in property list");
        const unsigned n = 1u << (m & 0x0F);
        // Written as end - pos - 1 because pos < end was just checked, so the subtraction cannot
        // wrap where pos + 1 + n could overflow.
        if (end - pos - 1 < n) return fail("truncated property list");
        len = readBE(b_.data() + pos + 1, n);
        pos += 1 + n;
        return true;
    };
    // Checks that count items of unit bytes fit between pos and end by dividing instead of
    // multiplying, so a huge count cannot overflow; a unit of 0 always passes.
    auto need = [&](std::uint64_t count, std::uint64_t unit) {
        if (unit != 0 && count > (end - pos) / unit) return fail("truncated property list");
        return true;
    };
    o.start = pos;
    o.payload = 0;
    switch (high) {
        case 0x0:
            // Only 0x08 and 0x09 are accepted in this nibble, and neither has bytes after the
            // marker.
            if (o.marker != 0x08 && o.marker != 0x09)
                return fail("unsupported property-list marker " + hex(o.marker));
            o.length = 0;
            return true;
        case 0x1:
            // Integers take 2^low bytes (1, 2, 4, 8 or 16). A 16-byte integer is accepted only
            // when its first 8 bytes are zero, so its value fits in 64 unsigned bits.
            if (low > 4) return fail("integer wider than 16 bytes in property list");
            o.length = 1u << low;
            if (!need(o.length, 1)) return false;
            if (low == 4 && readBE(b_.data() + pos, 8) != 0) return fail("integer out of 64-bit range");
            return true;
        case 0x2:
            if (low != 2 && low != 3) return fail("unsupported real width in property list");
            o.length = 1u << low;
            return need(o.length, 1);
        case 0x3:
            if (o.marker != 0x33) return fail("malformed date in property list");
            o.length = 8;
            return need(8, 1);
        case 0x4:
        case 0x5:
        case 0x6: {
            if (!lengthField(o.length)) return false;
            o.start = pos;
            // Kinds 0x4 and 0x5 count bytes and 0x6 counts two-byte units, so a 0x6 object of
            // length 10 needs 20 bytes and adds 20 to the payload; need has already ruled out
            // overflow of the product.
            const std::uint64_t unit = high == 0x6 ? 2 : 1;
            if (!need(o.length, unit)) return false;
            o.payload = o.length * unit;
            return true;
        }
        case 0x8:
            // The width is the low nibble plus one, so 1 to 16 bytes; anything above 8 is refused.
            o.length = low + 1u;
            if (o.length > 8) return fail("UID wider than 8 bytes in property list");
            return need(o.length, 1);
        case 0xA:
        case 0xD: {
            if (!lengthField(o.length)) return false;
            o.start = pos;
            // An 0xA object lists length references; an 0xD object lists length key references
            // followed by length value references, which is why it needs twice as many reference
            // bytes.
            return need(o.length, high == 0xD ? 2u * refSize_ : refSize_);
        }
        default:
            return fail("unsupported property-list marker " + hex(o.marker));
    }
}

// True only for an 0x5 object whose bytes equal s exactly; a parse failure here also records an
// error message.
bool Scanner::asciiEquals(std::uint64_t ref, std::string_view s) {
    Object o;
    if (!parse(ref, o)) return false;
    return (o.marker >> 4) == 0x5 && o.length == s.size() &&
           std::memcmp(b_.data() + o.start, s.data(), s.size()) == 0;
}

bool Scanner::visit(std::uint64_t ref, unsigned depth) {
    if (ref >= count_)
        return fail("property list refers to object " + std::to_string(ref) + " of " +
                    std::to_string(count_));
    // A finished object is not walked again; the caller adds its stored totals, which keeps the
    // work linear in the number of references even when sharing is heavy.
    if (state_[ref] == Done) return true;
    if (state_[ref] == Active) return fail("property list contains a reference cycle");
    // Depth is checked only on the first visit, so a shared object is measured at the depth where
    // it was first reached.
    if (depth > maxDepth_) return fail("property list nested too deeply");
    Object o;
    if (!parse(ref, o)) return false;
    state_[ref] = Active;
    // Each object counts itself as one node, plus its own string bytes.
    std::uint64_t nodes = 1, bytes = o.payload;
    const std::uint8_t high = o.marker >> 4;
    if (high == 0xA || high == 0xD) {
        const std::uint64_t refs = high == 0xD ? 2 * o.length : o.length;
        for (std::uint64_t i = 0; i < refs; ++i) {
            const std::uint64_t child = refAt(o, i);
            // The first o.length references of a dictionary are its keys; each key must be a 0x5
            // or 0x6 object before it is visited.
            if (high == 0xD && i < o.length) {
                Object key;
                if (child >= count_) return fail("property list refers to object " + std::to_string(child));
                if (!parse(child, key)) return false;
                if ((key.marker >> 4) != 0x5 && (key.marker >> 4) != 0x6)
                    return fail("property-list dictionary key is not a string");
            }
            if (!visit(child, depth + 1)) return false;
            // The child's totals are added once per reference: a child whose total is 1001 nodes,
            // referenced three times, makes the parent 1 + 3003 = 3004.
            nodes = satAdd(nodes, nodes_[child]);
            bytes = satAdd(bytes, bytes_[child]);
            // Checked after every child, so the walk stops as soon as a total passes its cap.
            if (nodes > maxNodes_) return fail("property list expands to too many objects");
            if (bytes > maxBytes_) return fail("property list expands to too much data");
        }
    }
    nodes_[ref] = nodes;
    bytes_[ref] = bytes;
    state_[ref] = Done;
    return true;
}

bool Scanner::run(BinaryPlistScan& result) {
    // Needs at least the 8-byte header and the 32-byte trailer.
    if (b_.size() < 8 + 32) return fail("not a binary property list (too short)");
    if (std::memcmp(b_.data(), "bplist00", 8) != 0) return fail("not a binary property list (bad header)");
    const std::uint8_t* t = b_.data() + b_.size() - 32;
    // Trailer bytes 6 and 7 give the offset and reference widths, followed by three 8-byte
    // big-endian fields: object count, top object and offset-table position.
    offsetSize_ = t[6];
    refSize_ = t[7];
    count_ = readBE(t + 8, 8);
    top_ = readBE(t + 16, 8);
    table_ = readBE(t + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8)
        return fail("malformed property-list trailer");
    const std::uint64_t tableLimit = b_.size() - 32;
    // The offset table must start at byte 9 or later and hold count_ entries before the trailer;
    // the division form avoids overflow. These checks also keep count_ no larger than the data
    // length, which bounds the vectors sized below.
    if (count_ == 0 || count_ > tableLimit || top_ >= count_ || table_ < 9 || table_ > tableLimit ||
        count_ > (tableLimit - table_) / offsetSize_)
        return fail("malformed property-list trailer");
    state_.assign(count_, Unseen);
    nodes_.assign(count_, 0);
    bytes_.assign(count_, 0);
    if (!visit(top_, 0)) return false;

    // Record integer and real widths of the "$objects" elements for the decoder.
    Object top;
    // This runs only after visit has succeeded, so the objects parsed here were already checked
    // and their references lie in bounds.
    parse(top_, top);
    if (top.marker >> 4 != 0xD) return true;
    for (std::uint64_t i = 0; i < top.length; ++i) {
        // Looks for the key equal to "$objects"; its value is the reference at index top.length +
        // i.
        if (!asciiEquals(refAt(top, i), "$objects")) continue;
        Object objects;
        parse(refAt(top, top.length + i), objects);
        if (objects.marker >> 4 != 0xA) return true;
        // One width per element index. Only marker 0x14 (a 16-byte integer) and 0x22 (a 4-byte
        // real) are marked; every other element stays Other.
        result.objectWidths.assign(objects.length, BinaryPlistScan::Width::Other);
        for (std::uint64_t k = 0; k < objects.length; ++k) {
            Object element;
            parse(refAt(objects, k), element);
            if (element.marker == 0x14)
                result.objectWidths[k] = BinaryPlistScan::Width::Int16Bytes;
            else if (element.marker == 0x22)
                result.objectWidths[k] = BinaryPlistScan::Width::Real4Bytes;
        }
        return true;
    }
    return true;
}

}  // namespace

bool BinaryPlistScan::run(std::span<const std::uint8_t> bytes, unsigned maxDepth, std::uint64_t maxNodes,
                          std::uint64_t maxPayloadBytes, std::string& error) {
    // Cleared first, so a reused scan never keeps widths or a message from earlier input.
    objectWidths.clear();
    error.clear();
    return Scanner(bytes, maxDepth, maxNodes, maxPayloadBytes, error).run(*this);
}

}  // namespace skelv
