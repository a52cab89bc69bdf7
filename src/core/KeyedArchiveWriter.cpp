// Writes keyed archives straight into the binary property-list format. Building a libplist
// tree first costs an allocation per node; the writer reads no untrusted input, so the
// direct path is both simpler to reason about and several times faster.

#include <cstring>
#include <string_view>
#include <unordered_map>

#include "core/KeyedArchive.hpp"
#include "core/Utf8.hpp"

namespace skelv {
namespace {

// Kind decides how write() renders an entry: NullMarker is the "$null" string at $objects[0],
// Scalar is an inline plist value, Dict, Array, Date and NSNull are class-tagged dictionaries, and
// Class is a shared class description.
enum class Kind : std::uint8_t { NullMarker, Scalar, Dict, Array, Date, NSNull, Class };
// Count marks "no class" and sizes classes_; the other values index kClassNames, so the two lists
// must stay in the same order.
enum class ClassId : std::uint8_t { Dictionary, Array, Date, Null, Count };

constexpr std::string_view kClassNames[] = {"NSDictionary", "NSArray", "NSDate", "NSNull"};

/// One element of $objects.
struct ArchiveObject {
    Kind kind;
    ClassId cls = ClassId::Count;      // for Class entries: which class; for containers: their class
    std::uint32_t first = 0;           // Dict/Array: start of child UIDs in the shared list
    std::uint32_t count = 0;           // Dict: entries; Array: elements
    // Both pointers refer into the caller's Value tree, which must stay alive until write()
    // returns; a dictionary key sets key instead of value because it is a bare std::string, not a
    // Value.
    const Value* value = nullptr;      // Scalar and Date: the value
    const std::string* key = nullptr;  // Scalar strings that came from dictionary keys
};

// Property-list objects written before the archive's own, at fixed numbers.
enum Fixed : std::uint32_t {
    // Each enumerator is the object number of a fixed string or container; kFixedCount must stay
    // last because archive objects are numbered from it.
    kTop,
    kArchiverKey,
    kArchiverName,
    kVersionKey,
    kVersionValue,
    kTopKey,
    kTopDict,
    kRootKey,
    kObjectsKey,
    kObjectsArray,
    kNSKeys,
    kNSObjects,
    kClassKey,
    kNSTime,
    kClassNameKey,
    kClassesKey,
    kNSObject,
    kFixedCount
};

// The constructor walks the Value tree once and flattens it into objects_ and uids_; write() then
// numbers every plist object, writes them in one pass and appends the offset table and trailer.
class Archiver {
public:
    explicit Archiver(const Value& root) {
        // $objects[0] is always the "$null" string, so the root lands at index 1, which is the UID
        // $top.root points to.
        objects_.push_back({Kind::NullMarker});
        objects_.reserve(256);
        uids_.reserve(256);
        add(root);
    }

    Data write();

private:
    // Appends v's entries in pre-order and returns the $objects index that refers to v.
    std::uint32_t add(const Value& v);
    std::uint32_t addString(const std::string& s, const Value* asValue);
    std::uint32_t classOf(ClassId c);

    // Output helpers.
    void put(std::uint8_t b) { out_.push_back(b); }
    // Writes the low `bytes` bytes of v, most significant first, and drops higher bits: v=0x1234
    // with bytes=2 gives 0x12 0x34.
    void putBE(std::uint64_t v, unsigned bytes) {
        for (unsigned i = bytes; i-- > 0;) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    // Reference width is fixed only once write() knows the object count.
    void putRef(std::uint32_t ref) { putBE(ref, refSize_); }
    // offsets_ is indexed by object number, so objects can be written in any order as long as each
    // one calls begin first.
    void begin(std::uint32_t number) { offsets_[number] = out_.size(); }
    void putMarker(std::uint8_t high, std::uint64_t length);
    void putInt(std::uint64_t bits, bool negative);
    void putString(std::string_view s);
    void putAscii(std::string_view s) {
        putMarker(0x50, s.size());
        out_.insert(out_.end(), s.begin(), s.end());
    }
    void putScalar(const Value& v);
    // UID objects exist only for indexes 1..n-1 because nothing refers to $null, hence the -1:
    // index 1 maps to uidBase_.
    std::uint32_t uidRef(std::uint32_t index) const { return uidBase_ + index - 1; }
    // Aux numbers are taken in the order write() visits entries, which matches the order add() and
    // classOf() counted them into auxCount_.
    std::uint32_t takeAux() { return auxNext_++; }

    std::vector<ArchiveObject> objects_;
    std::vector<std::uint32_t> uids_;  // child UIDs of dictionaries (keys, then values) and arrays
    // Keys are views into strings owned by the Value tree; dictionary keys and string values share
    // one map, so "id" used as both a key and a value is stored once.
    std::unordered_map<std::string_view, std::uint32_t> strings_;
    // Zero means the class entry does not exist yet; that works because index 0 is always $null.
    std::uint32_t classes_[static_cast<int>(ClassId::Count)] = {};
    // Counts plist objects that have no $objects entry: element, key and value arrays, NS.time
    // reals, class-name strings and $classes arrays.
    std::uint32_t auxCount_ = 0;

    Data out_;
    std::vector<std::uint64_t> offsets_;
    unsigned refSize_ = 1;
    std::uint32_t uidBase_ = 0;
    std::uint32_t auxNext_ = 0;
};

std::uint32_t Archiver::classOf(ClassId c) {
    auto& slot = classes_[static_cast<int>(c)];
    if (slot == 0) {
        // The class entry is appended after whichever object first needed it, and every later user
        // shares it.
        slot = static_cast<std::uint32_t>(objects_.size());
        objects_.push_back({Kind::Class, c});
        auxCount_ += 2;  // the class name string and the $classes array
    }
    return slot;
}

std::uint32_t Archiver::addString(const std::string& s, const Value* asValue) {
    // The 0 is a placeholder; only a new insertion fills in the real index below.
    auto [it, inserted] = strings_.try_emplace(s, 0);
    if (!inserted) return it->second;
    it->second = static_cast<std::uint32_t>(objects_.size());
    ArchiveObject o{Kind::Scalar};
    o.value = asValue;
    // The first occurrence decides whether key or value is stored; both paths end in putString, so
    // the bytes written are the same either way.
    o.key = asValue ? nullptr : &s;
    objects_.push_back(o);
    return it->second;
}

std::uint32_t Archiver::add(const Value& v) {
    const auto index = static_cast<std::uint32_t>(objects_.size());
    switch (v.type()) {
        case Value::Type::String:
            // Because strings are deduplicated, this can return an earlier index rather than
            // index.
            return addString(*v.string(), &v);
        case Value::Type::Null:
            objects_.push_back({Kind::NSNull});
            objects_[index].cls = ClassId::Null;
            classOf(ClassId::Null);
            return index;
        case Value::Type::DateTime: {
            ArchiveObject o{Kind::Date, ClassId::Date};
            o.value = &v;
            objects_.push_back(o);
            auxCount_ += 1;
            classOf(ClassId::Date);
            return index;
        }
        case Value::Type::List: {
            const auto& a = *v.array();
            objects_.push_back({Kind::Array, ClassId::Array});
            const auto first = static_cast<std::uint32_t>(uids_.size());
            // Child slots are reserved before recursing because nested containers append their own
            // slots after them; results are stored by position after add() returns, and
            // objects_[index] is written afterwards, since recursion can reallocate both vectors.
            uids_.resize(uids_.size() + a.size());
            for (std::size_t i = 0; i < a.size(); ++i) {
                const auto child = add(a[i]);
                uids_[first + i] = child;
            }
            objects_[index].first = first;
            objects_[index].count = static_cast<std::uint32_t>(a.size());
            auxCount_ += 1;
            classOf(ClassId::Array);
            return index;
        }
        case Value::Type::Dict: {
            const auto& d = *v.dictionary();
            objects_.push_back({Kind::Dict, ClassId::Dictionary});
            const auto first = static_cast<std::uint32_t>(uids_.size());
            const auto n = d.size();
            // Keys fill [first, first+n) and values [first+n, first+2n), matching NS.keys and
            // NS.objects; for n=2 at first=5, the keys go in 5 and 6 and the values in 7 and 8.
            uids_.resize(uids_.size() + 2 * n);
            std::size_t i = 0;
            for (const auto& [k, val] : d) {
                const auto keyIndex = addString(k, nullptr);
                uids_[first + i] = keyIndex;
                const auto valueIndex = add(val);
                uids_[first + n + i] = valueIndex;
                ++i;
            }
            objects_[index].first = first;
            objects_[index].count = static_cast<std::uint32_t>(n);
            // One array for NS.keys and one for NS.objects.
            auxCount_ += 2;
            classOf(ClassId::Dictionary);
            return index;
        }
        default: {
            // Bool, Int, UInt, Float, Double and Bytes are written inline by putScalar and need no
            // class.
            ArchiveObject o{Kind::Scalar};
            o.value = &v;
            objects_.push_back(o);
            return index;
        }
    }
}

void Archiver::putMarker(std::uint8_t high, std::uint64_t length) {
    // Lengths up to 14 fit in the marker's low nibble; longer ones set the nibble to 0xF and
    // follow it with an integer object, so a 20-byte ASCII string starts 0x5F 0x10 0x14.
    if (length < 15) {
        put(static_cast<std::uint8_t>(high | length));
        return;
    }
    put(static_cast<std::uint8_t>(high | 0x0F));
    putInt(length, false);
}

void Archiver::putInt(std::uint64_t bits, bool negative) {
    // Negative values always take the 8-byte two's-complement form: -1 becomes 0x13 followed by
    // eight 0xFF bytes.
    if (negative) {
        put(0x13);
        putBE(bits, 8);
    } else if (bits <= 0xFF) {
        put(0x10);
        put(static_cast<std::uint8_t>(bits));
    } else if (bits <= 0xFFFF) {
        put(0x11);
        putBE(bits, 2);
    } else if (bits <= 0xFFFFFFFFu) {
        put(0x12);
        putBE(bits, 4);
    } else if (bits <= 0x7FFFFFFFFFFFFFFFull) {
        put(0x13);
        putBE(bits, 8);
    } else {
        // Above the signed range only the 16-byte form says "unsigned".
        put(0x14);
        putBE(0, 8);
        putBE(bits, 8);
    }
}

void Archiver::putString(std::string_view s) {
    unsigned char any = 0;
    bool nul = false;
    for (char c : s) {
        // OR-ing every byte sets the high bit of any as soon as one byte is 0x80 or above.
        any |= static_cast<unsigned char>(c);
        nul |= c == '\0';
    }
    // Readers take the one-byte form as a C string and stop at NUL; the UTF-16 form keeps it.
    if (any < 0x80 && !nul) {
        putAscii(s);
        return;
    }
    // UTF-8 to UTF-16BE; malformed sequences become U+FFFD rather than corrupting the output.
    std::vector<std::uint16_t> units;
    units.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        // The returned length picks the decoder; any length outside 1 to 4 leaves U+FFFD, and a
        // length of 0 still advances one byte so the loop ends.
        const std::size_t len = utf8::sequenceLength(p, end);
        std::uint32_t cp = 0xFFFD;
        switch (len) {
            case 1:
                cp = p[0];
                break;
            case 2:
                cp = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
                break;
            case 3:
                cp = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
                break;
            case 4:
                cp = ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
                break;
            default:
                break;
        }
        p += len ? len : 1;
        // Code points above U+FFFF become a surrogate pair: U+1F600 minus 0x10000 is 0xF600,
        // giving 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            units.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
            units.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            units.push_back(static_cast<std::uint16_t>(cp));
        }
    }
    // The length counts UTF-16 units, not bytes.
    putMarker(0x60, units.size());
    for (auto u : units) putBE(u, 2);
}

void Archiver::putScalar(const Value& v) {
    switch (v.type()) {
        case Value::Type::Bool:
            // A boolean is one byte: 0x09 for true and 0x08 for false.
            put(*v.getIf<bool>() ? 0x09 : 0x08);
            break;
        case Value::Type::Int: {
            const auto i = *v.getIf<std::int64_t>();
            // The cast keeps the two's-complement bits, which putInt writes unchanged for
            // negatives.
            putInt(static_cast<std::uint64_t>(i), i < 0);
            break;
        }
        case Value::Type::UInt:
            putInt(*v.getIf<std::uint64_t>(), false);
            break;
        case Value::Type::Float: {
            std::uint32_t bits;
            const float f = *v.getIf<float>();
            std::memcpy(&bits, &f, 4);
            put(0x22);
            putBE(bits, 4);
            break;
        }
        case Value::Type::Double: {
            std::uint64_t bits;
            const double d = *v.getIf<double>();
            std::memcpy(&bits, &d, 8);
            put(0x23);
            putBE(bits, 8);
            break;
        }
        case Value::Type::String:
            putString(*v.string());
            break;
        case Value::Type::Bytes: {
            const auto& d = *v.getIf<Data>();
            putMarker(0x40, d.size());
            out_.insert(out_.end(), d.begin(), d.end());
            break;
        }
        default:
            break;  // containers, dates and null are archive objects of their own
    }
}

Data Archiver::write() {
    // n counts $null, every value entry and the class entries.
    const auto n = static_cast<std::uint32_t>(objects_.size());
    // Numbering: fixed objects, then one per archive object, then one UID per archive object
    // except $null (nothing refers to it), then the auxiliary arrays, reals and class names.
    const std::uint64_t total = std::uint64_t{kFixedCount} + n + (n - 1) + auxCount_;
    // References must be able to name every object number from 0 to total-1, so up to 256 objects
    // fit in one byte and up to 65536 in two.
    refSize_ = total <= 0x100 ? 1 : total <= 0x10000 ? 2 : 4;
    uidBase_ = kFixedCount + n;
    auxNext_ = uidBase_ + n - 1;
    offsets_.assign(total, 0);
    out_.reserve(64 + std::size_t{n} * 12 + uids_.size() * refSize_ + total * 2);

    const char header[] = "bplist00";
    out_.insert(out_.end(), header, header + 8);

    begin(kTop);
    // The top dictionary has four pairs: all four key references come first, then the four value
    // references in the same order.
    put(0xD4);
    for (auto r : {kArchiverKey, kVersionKey, kTopKey, kObjectsKey, kArchiverName, kVersionValue, kTopDict,
                   kObjectsArray})
        putRef(r);
    begin(kArchiverKey), putAscii("$archiver");
    begin(kArchiverName), putAscii("NSKeyedArchiver");
    begin(kVersionKey), putAscii("$version");
    begin(kVersionValue), putInt(100000, false);
    begin(kTopKey), putAscii("$top");
    // $top is {root: UID 1}, the archive's root object.
    begin(kTopDict), put(0xD1), putRef(kRootKey), putRef(uidRef(1));
    begin(kRootKey), putAscii("root");
    begin(kObjectsKey), putAscii("$objects");
    begin(kObjectsArray);
    // Element i of $objects is object kFixedCount+i, so a UID with value i refers to it.
    putMarker(0xA0, n);
    for (std::uint32_t i = 0; i < n; ++i) putRef(kFixedCount + i);
    begin(kNSKeys), putAscii("NS.keys");
    begin(kNSObjects), putAscii("NS.objects");
    begin(kClassKey), putAscii("$class");
    begin(kNSTime), putAscii("NS.time");
    begin(kClassNameKey), putAscii("$classname");
    begin(kClassesKey), putAscii("$classes");
    begin(kNSObject), putAscii("NSObject");

    for (std::uint32_t i = 0; i < n; ++i) {
        const auto& o = objects_[i];
        // Aux objects are written directly after their owner; begin records their offsets, so they
        // need not appear in numeric order.
        begin(kFixedCount + i);
        switch (o.kind) {
            case Kind::NullMarker:
                putAscii("$null");
                break;
            case Kind::Scalar:
                if (o.key)
                    putString(*o.key);
                else
                    putScalar(*o.value);
                break;
            case Kind::NSNull:
                put(0xD1);
                putRef(kClassKey);
                // The class slot was filled in add(), which ran classOf for every null it saw.
                putRef(uidRef(classes_[static_cast<int>(ClassId::Null)]));
                break;
            case Kind::Date: {
                const auto time = takeAux();
                // NS.time refers to the real directly, not through a UID.
                put(0xD2), putRef(kNSTime), putRef(kClassKey), putRef(time);
                putRef(uidRef(classes_[static_cast<int>(ClassId::Date)]));
                begin(time);
                std::uint64_t bits;
                const double d = o.value->getIf<Date>()->secondsSince2001;
                std::memcpy(&bits, &d, 8);
                put(0x23), putBE(bits, 8);
                break;
            }
            case Kind::Array: {
                const auto elements = takeAux();
                put(0xD2), putRef(kNSObjects), putRef(kClassKey), putRef(elements);
                putRef(uidRef(classes_[static_cast<int>(ClassId::Array)]));
                begin(elements);
                putMarker(0xA0, o.count);
                for (std::uint32_t k = 0; k < o.count; ++k) putRef(uidRef(uids_[o.first + k]));
                break;
            }
            case Kind::Dict: {
                const auto keys = takeAux();
                const auto values = takeAux();
                // Three key references are followed by the three value references in the same
                // order.
                put(0xD3), putRef(kNSKeys), putRef(kNSObjects), putRef(kClassKey);
                putRef(keys), putRef(values), putRef(uidRef(classes_[static_cast<int>(ClassId::Dictionary)]));
                begin(keys);
                putMarker(0xA0, o.count);
                for (std::uint32_t k = 0; k < o.count; ++k) putRef(uidRef(uids_[o.first + k]));
                begin(values);
                putMarker(0xA0, o.count);
                for (std::uint32_t k = 0; k < o.count; ++k) putRef(uidRef(uids_[o.first + o.count + k]));
                break;
            }
            case Kind::Class: {
                const auto name = takeAux();
                const auto chain = takeAux();
                put(0xD2), putRef(kClassNameKey), putRef(kClassesKey), putRef(name), putRef(chain);
                begin(name);
                putAscii(kClassNames[static_cast<int>(o.cls)]);
                begin(chain);
                // $classes is [class name, "NSObject"] and reuses the name string written just
                // above.
                put(0xA2), putRef(name), putRef(kNSObject);
                break;
            }
        }
    }
    // Each UID marker is 0x80 OR (width-1) for widths 1, 2 or 4, so index 300 is written as 0x81
    // 0x01 0x2C.
    for (std::uint32_t i = 1; i < n; ++i) {
        begin(uidRef(i));
        if (i <= 0xFF)
            put(0x80), put(static_cast<std::uint8_t>(i));
        else if (i <= 0xFFFF)
            put(0x81), putBE(i, 2);
        else
            put(0x83), putBE(i, 4);
    }

    const std::uint64_t tableOffset = out_.size();
    // Every offset is below tableOffset, so its byte width covers them all: a 70000-byte body
    // needs 3.
    unsigned offsetSize = 1;
    while (offsetSize < 8 && (tableOffset >> (8 * offsetSize)) != 0) ++offsetSize;
    for (auto off : offsets_) putBE(off, offsetSize);
    // The 32-byte trailer holds six unused bytes, the offset width, the reference width, then the
    // object count, top object number and table offset, each 8 bytes.
    for (int i = 0; i < 6; ++i) put(0);
    put(static_cast<std::uint8_t>(offsetSize));
    put(static_cast<std::uint8_t>(refSize_));
    putBE(total, 8);
    putBE(kTop, 8);
    putBE(tableOffset, 8);
    // Moving out_ out means each Archiver produces exactly one archive.
    return std::move(out_);
}

}  // namespace

Data encodeKeyedArchive(const Value& root) {
    return Archiver(root).write();
}

}  // namespace skelv
