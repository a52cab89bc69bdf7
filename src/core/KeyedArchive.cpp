// Reading keyed archives: libplist parses the property list, after our structural scan has
// bounded what it may build; the object graph on top is walked here with every reference,
// class and count checked, since the bytes come from the network.

#include "core/KeyedArchive.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "core/BinaryPlistScan.hpp"
#include "core/Utf8.hpp"

namespace skelv {
namespace {

// Valid archives nest their property-list containers five deep at most; the bound only
// keeps libplist's recursion short.
constexpr unsigned kMaxPlistDepth = 32;

// Lets a std::unique_ptr free the libplist tree through plist_free, so the tree is released on
// every return path.
struct PlistDeleter {
    void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Unresolved marks a cache slot that has not been filled yet; Scalar stands for any non-dictionary
// entry in $objects.
enum class Shape : std::int8_t { Unresolved, Dictionary, Array, Date, String, Data, Null, Scalar };

/// Archived-object fields, looked up once per object however often it is referenced.
struct Resolved {
    Shape shape = Shape::Unresolved;
    plist_t first = nullptr;   // NS.keys, NS.objects (arrays), NS.time, NS.string, NS.data
    plist_t second = nullptr;  // NS.objects (dictionaries)
};

// Turns the parsed $objects graph into a Value tree. run checks the archive's header fields and
// collects the object nodes; decode then walks depth-first from $top's root. Each object is
// resolved once into resolved_, class shapes are cached per class entry, and objects on the
// current path are marked active so that cycles are refused. Every value produced is charged
// through count, and container UIDs go on the shared stack_, which each container truncates back
// to its base when done.
class Unarchiver {
public:
    Unarchiver(const DecodeLimits& limits, const BinaryPlistScan& scan) : limits_(limits), scan_(scan) {}

    bool run(plist_t root, Value& out);
    // Holds the first failure message; it stays empty while decoding succeeds.
    std::string error;

private:
    bool fail(std::string msg) {
        if (error.empty()) error = std::move(msg);
        return false;
    }
    // Charges one value plus its payload bytes and fails once either total passes its limit: with
    // maxNodes 3, the fourth charged value fails.
    bool count(std::size_t payload);
    /// what() names the reference for the error message; only called on failure.
    template <typename What>
    bool uidOf(plist_t node, std::uint64_t& uid, What&& what);
    // Fills r from the cache, or reads the object's class and fields once and stores them for
    // later references.
    bool resolve(std::uint64_t index, Resolved& r);
    bool className(std::uint64_t index, plist_t dict, Shape& shape);
    /// Appends the array's UIDs to stack_; count receives how many.
    bool uids(plist_t array, std::size_t& count, std::uint64_t owner, const char* field);
    bool decode(std::uint64_t index, unsigned depth, Value& out);
    bool decodeScalar(std::uint64_t index, plist_t node, Value& out);
    bool inlineOrReference(plist_t node, plist_type want, std::uint64_t owner, const char* field,
                           unsigned depth, Value& out);

    // Held by reference, so the limits must outlive the Unarchiver; decodeKeyedArchive passes its
    // own parameter.
    const DecodeLimits& limits_;
    const BinaryPlistScan& scan_;
    // Node pointers into the libplist tree owned by the caller, valid only while that tree lives;
    // a UID indexes this vector directly.
    std::vector<plist_t> objects_;
    std::vector<Resolved> resolved_;
    std::vector<Shape> classShapes_;  // by index of the class entry
    std::vector<std::uint8_t> active_;
    std::vector<std::uint64_t> stack_;  // UIDs of the containers being decoded, innermost last
    // Running totals across the whole archive, compared with maxNodes and maxPayloadBytes in
    // count.
    std::size_t nodes_ = 0, bytes_ = 0;
};

std::string obj(std::uint64_t index) {
    return "object " + std::to_string(index);
}

bool Unarchiver::count(std::size_t payload) {
    if (++nodes_ > limits_.maxNodes)
        return fail("archive expands to more than " + std::to_string(limits_.maxNodes) + " values");
    bytes_ += payload;
    if (bytes_ > limits_.maxPayloadBytes)
        return fail("archive expands to more than " + std::to_string(limits_.maxPayloadBytes) +
                    " bytes of data");
    return true;
}

// Accepts only a UID node that points inside $objects. The message text is built only on failure,
// so the lambda costs nothing when the check passes.
template <typename What>
bool Unarchiver::uidOf(plist_t node, std::uint64_t& uid, What&& what) {
    if (!node || plist_get_node_type(node) != PLIST_UID) return fail(what() + " is not a reference");
    plist_get_uid_val(node, &uid);
    if (uid >= objects_.size())
        return fail(what() + " refers to object " + std::to_string(uid) + " outside $objects (" +
                    std::to_string(objects_.size()) + " objects)");
    return true;
}

bool Unarchiver::className(std::uint64_t index, plist_t dict, Shape& shape) {
    std::uint64_t cls;
    if (!uidOf(plist_dict_get_item(dict, "$class"), cls, [&] { return obj(index) + " $class"; }))
        return false;
    // Many objects share one class entry, which may be large: look each one up once.
    if (classShapes_[cls] != Shape::Unresolved) {
        shape = classShapes_[cls];
        return true;
    }
    plist_t entry = objects_[cls];
    plist_t name =
        plist_get_node_type(entry) == PLIST_DICT ? plist_dict_get_item(entry, "$classname") : nullptr;
    // The class entry must be a dictionary holding a string $classname; otherwise the object
    // fails.
    if (!name || plist_get_node_type(name) != PLIST_STRING)
        return fail(obj(index) + " has a class entry without $classname");
    std::uint64_t len = 0;
    const std::string_view n(plist_get_string_ptr(name, &len));
    // Mutable and immutable names map to the same shape; any other name fails, quoting at most 80
    // characters of it.
    if (n == "NSDictionary" || n == "NSMutableDictionary")
        shape = Shape::Dictionary;
    else if (n == "NSArray" || n == "NSMutableArray")
        shape = Shape::Array;
    else if (n == "NSDate")
        shape = Shape::Date;
    else if (n == "NSMutableString" || n == "NSString")
        shape = Shape::String;
    else if (n == "NSMutableData" || n == "NSData")
        shape = Shape::Data;
    else if (n == "NSNull")
        shape = Shape::Null;
    else
        return fail(obj(index) + " has unknown class \"" + std::string(n.substr(0, 80)) + "\"");
    classShapes_[cls] = shape;
    return true;
}

bool Unarchiver::resolve(std::uint64_t index, Resolved& r) {
    // A cached entry means a repeated reference does no dictionary lookups at all.
    r = resolved_[index];
    if (r.shape != Shape::Unresolved) return true;
    plist_t node = objects_[index];
    // A non-dictionary entry is an inline scalar; a dictionary entry must name one of the known
    // classes.
    if (plist_get_node_type(node) != PLIST_DICT) {
        r.shape = Shape::Scalar;
    } else {
        if (!className(index, node, r.shape)) return false;
        // Fields are only looked up here, not checked; a missing or wrongly typed field is
        // reported when the object is decoded.
        switch (r.shape) {
            case Shape::Dictionary:
                r.first = plist_dict_get_item(node, "NS.keys");
                r.second = plist_dict_get_item(node, "NS.objects");
                break;
            case Shape::Array:
                r.first = plist_dict_get_item(node, "NS.objects");
                break;
            case Shape::Date:
                r.first = plist_dict_get_item(node, "NS.time");
                break;
            case Shape::String:
                r.first = plist_dict_get_item(node, "NS.string");
                break;
            case Shape::Data:
                r.first = plist_dict_get_item(node, "NS.data");
                break;
            default:
                break;
        }
    }
    resolved_[index] = r;
    return true;
}

bool Unarchiver::uids(plist_t array, std::size_t& count, std::uint64_t owner, const char* field) {
    if (!array || plist_get_node_type(array) != PLIST_ARRAY)
        return fail(obj(owner) + " has no " + field + " array");
    // The UIDs are appended above whatever the outer containers left on stack_; the caller reads
    // them from base on and truncates back afterwards.
    const std::size_t base = stack_.size();
    plist_array_iter it = nullptr;
    plist_array_new_iter(array, &it);
    plist_t item = nullptr;
    for (plist_array_next_item(array, it, &item); item; plist_array_next_item(array, it, &item)) {
        std::uint64_t uid;
        if (!uidOf(item, uid, [&] {
                return obj(owner) + " " + field + "[" + std::to_string(stack_.size() - base) + "]";
            })) {
            // The libplist iterator is released with std::free on both the failure and the success
            // path.
            std::free(it);
            return false;
        }
        stack_.push_back(uid);
    }
    std::free(it);
    count = stack_.size() - base;
    return true;
}

bool Unarchiver::decodeScalar(std::uint64_t index, plist_t node, Value& out) {
    // The scan's widths are indexed by the same $objects position; an index past their end, as
    // when no "$objects" widths were recorded, is treated as Other.
    const auto width =
        index < scan_.objectWidths.size() ? scan_.objectWidths[index] : BinaryPlistScan::Width::Other;
    switch (plist_get_node_type(node)) {
        case PLIST_STRING: {
            std::uint64_t len = 0;
            const char* s = plist_get_string_ptr(node, &len);
            // An "ASCII" string may carry any byte; strings leave the decoder as valid UTF-8.
            const std::string_view text(s, len);
            // Invalid UTF-8 is replaced through utf8::sanitized, while the byte charge still uses
            // the original length len.
            out = Value(utf8::isValid(text) ? std::string(text) : utf8::sanitized(text));
            return count(len);
        }
        case PLIST_UINT: {
            std::uint64_t u = 0;
            plist_get_uint_val(node, &u);
            // Up to 8 bytes the property-list integer is signed; the 16-byte form carries the
            // unsigned values above the signed range.
            if (width == BinaryPlistScan::Width::Int16Bytes)
                out = Value(u);
            else
                out = Value(static_cast<std::int64_t>(u));
            return count(0);
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            // A real written in 4 bytes comes back as a float, so its single-precision type is
            // kept.
            if (width == BinaryPlistScan::Width::Real4Bytes)
                out = Value(static_cast<float>(d));
            else
                out = Value(d);
            return count(0);
        }
        case PLIST_BOOLEAN: {
            std::uint8_t b = 0;
            plist_get_bool_val(node, &b);
            out = Value(b != 0);
            return count(0);
        }
        case PLIST_DATA: {
            std::uint64_t len = 0;
            const auto* p = reinterpret_cast<const std::uint8_t*>(plist_get_data_ptr(node, &len));
            out = Value(Data(p, p + len));
            return count(len);
        }
        case PLIST_DATE: {
            std::int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            // Whole seconds plus microseconds: sec 10 and usec 500000 give 10.5.
            out = Value(Date{sec + usec / 1e6});
            return count(0);
        }
        // A bare UID or a plain array sitting in an object slot is not an archived object and is
        // refused.
        case PLIST_UID:
            return fail(obj(index) + " is a bare reference, not an object");
        case PLIST_ARRAY:
            return fail(obj(index) + " is a plain array, not an archived object");
        default:
            return fail(obj(index) + " has an unsupported type");
    }
}

// NS.string and NS.data may hold the value inline (of type want) or a UID to another object that
// must decode to the same type; following the reference goes one level deeper.
bool Unarchiver::inlineOrReference(plist_t node, plist_type want, std::uint64_t owner, const char* field,
                                   unsigned depth, Value& out) {
    if (!node) return fail(obj(owner) + " has no " + field);
    // An inline value is charged, and its width looked up, under the owner's index.
    if (plist_get_node_type(node) == want) return decodeScalar(owner, node, out);
    std::uint64_t uid;
    if (!uidOf(node, uid, [&] { return obj(owner) + " " + field; })) return false;
    if (!decode(uid, depth + 1, out)) return false;
    const bool ok = want == PLIST_STRING ? out.isString() : out.isData();
    if (!ok) return fail(obj(owner) + " " + field + " has the wrong type");
    return true;
}

bool Unarchiver::decode(std::uint64_t index, unsigned depth, Value& out) {
    // UID 0 is the "$null" entry checked by run; it decodes to a null value and still counts as
    // one node.
    if (index == 0) {
        out = Value();
        return count(0);
    }
    if (depth > limits_.maxDepth)
        return fail("archive nested deeper than " + std::to_string(limits_.maxDepth));
    Resolved r;
    if (!resolve(index, r)) return false;
    // Scalars are never marked active: they have no children, so they cannot close a cycle.
    if (r.shape == Shape::Scalar) return decodeScalar(index, objects_[index], out);
    // Only containers on the current path are active, so an object shared by two siblings is
    // decoded, and charged, once for each reference.
    if (active_[index]) return fail("reference cycle through " + obj(index));
    active_[index] = 1;
    bool ok = true;
    switch (r.shape) {
        case Shape::Dictionary: {
            const std::size_t base = stack_.size();
            std::size_t nKeys = 0, nValues = 0;
            // Both UID lists are pushed: keys sit at base to base + nKeys and values after them,
            // so value i is stack_[base + nKeys + i].
            ok = uids(r.first, nKeys, index, "NS.keys") && uids(r.second, nValues, index, "NS.objects");
            if (ok && nKeys != nValues)
                ok = fail(obj(index) + " has " + std::to_string(nKeys) + " NS.keys but " +
                          std::to_string(nValues) + " NS.objects");
            // Small dictionaries merge repeated keys in place; large ones through a hash index.
            constexpr std::size_t kSmall = 8;
            // With kSmall = 8, a dictionary of 8 keys still takes the in-place path, while one of
            // 9 keys goes through fromEntries.
            Dictionary small;
            std::vector<Dictionary::Entry> entries;
            if (nKeys <= kSmall)
                small.reserve(nKeys);
            else
                entries.reserve(nKeys);
            for (std::size_t i = 0; ok && i < nKeys; ++i) {
                Value key, value;
                ok = decode(stack_[base + i], depth + 1, key);
                // A key must decode to a string; a reference to an NSString object is accepted as
                // well.
                if (ok && !key.isString())
                    ok = fail(obj(index) + " key " + std::to_string(i) + " is " +
                              Value::typeName(key.type()) + ", not a string");
                if (ok) ok = decode(stack_[base + nKeys + i], depth + 1, value);
                if (!ok) break;
                if (nKeys <= kSmall)
                    small.set(std::move(*key.getIf<std::string>()), std::move(value));
                else
                    entries.emplace_back(std::move(*key.getIf<std::string>()), std::move(value));
            }
            // The stack is truncated on success and on failure alike, so the caller finds it back
            // at its own base.
            stack_.resize(base);
            if (ok)
                out = Value(nKeys <= kSmall ? std::move(small) : Dictionary::fromEntries(std::move(entries)));
            break;
        }
        case Shape::Array: {
            const std::size_t base = stack_.size();
            std::size_t n = 0;
            ok = uids(r.first, n, index, "NS.objects");
            Array a;
            // The array is sized first and each element decoded straight into its slot.
            if (ok) a.resize(n);
            for (std::size_t i = 0; ok && i < n; ++i) ok = decode(stack_[base + i], depth + 1, a[i]);
            stack_.resize(base);
            if (ok) out = Value(std::move(a));
            break;
        }
        case Shape::Date: {
            // NS.time may be a real or an integer; the integer is read as signed, so an all-ones
            // value gives -1 second.
            const auto t = r.first ? plist_get_node_type(r.first) : PLIST_NONE;
            if (t == PLIST_REAL) {
                double d = 0;
                plist_get_real_val(r.first, &d);
                out = Value(Date{d});
            } else if (t == PLIST_UINT) {
                std::uint64_t u = 0;
                plist_get_uint_val(r.first, &u);
                out = Value(Date{static_cast<double>(static_cast<std::int64_t>(u))});
            } else {
                ok = fail(obj(index) + " (NSDate) has no NS.time number");
            }
            break;
        }
        case Shape::String:
            ok = inlineOrReference(r.first, PLIST_STRING, index, "NS.string", depth, out);
            break;
        case Shape::Data:
            ok = inlineOrReference(r.first, PLIST_DATA, index, "NS.data", depth, out);
            break;
        case Shape::Null:
            out = Value();
            break;
        default:
            break;
    }
    // Cleared whether or not the body succeeded; the container itself is charged one node only
    // after its children.
    active_[index] = 0;
    return ok && count(0);
}

bool Unarchiver::run(plist_t root, Value& out) {
    // strcmp stops at the first NUL, so only the text before any embedded NUL is compared.
    auto isString = [](plist_t node, const char* text) {
        return node && plist_get_node_type(node) == PLIST_STRING &&
               std::strcmp(plist_get_string_ptr(node, nullptr), text) == 0;
    };
    if (plist_get_node_type(root) != PLIST_DICT)
        return fail("not a keyed archive: the root is not a dictionary");
    if (!isString(plist_dict_get_item(root, "$archiver"), "NSKeyedArchiver"))
        return fail("not a keyed archive: $archiver is not NSKeyedArchiver");
    plist_t version = plist_dict_get_item(root, "$version");
    std::uint64_t v = 0;
    if (version && plist_get_node_type(version) == PLIST_UINT) plist_get_uint_val(version, &v);
    // $version must be the integer 100000; a missing or differently typed value leaves v at 0 and
    // fails.
    if (v != 100000) return fail("not a keyed archive: $version is not 100000");
    plist_t objects = plist_dict_get_item(root, "$objects");
    if (!objects || plist_get_node_type(objects) != PLIST_ARRAY || plist_array_get_size(objects) == 0)
        return fail("not a keyed archive: $objects is missing or empty");
    plist_t top = plist_dict_get_item(root, "$top");
    if (!top || plist_get_node_type(top) != PLIST_DICT) return fail("not a keyed archive: $top is missing");

    // The node pointers are collected once, so a UID can index them directly during decode.
    objects_.reserve(plist_array_get_size(objects));
    plist_array_iter it = nullptr;
    plist_array_new_iter(objects, &it);
    plist_t item = nullptr;
    for (plist_array_next_item(objects, it, &item); item; plist_array_next_item(objects, it, &item))
        objects_.push_back(item);
    std::free(it);
    // Index 0 must be the "$null" string, which is what lets decode treat UID 0 as null.
    if (!isString(objects_[0], "$null"))
        return fail("not a keyed archive: $objects does not start with $null");
    // Every per-object cache is sized to $objects, so any UID that uidOf accepts indexes all of
    // them.
    resolved_.resize(objects_.size());
    classShapes_.resize(objects_.size(), Shape::Unresolved);
    active_.resize(objects_.size());

    std::uint64_t rootIndex;
    // Decoding starts from $top's "root" reference; no other $top key is read.
    if (!uidOf(plist_dict_get_item(top, "root"), rootIndex, [] { return std::string("$top root"); }))
        return false;
    return decode(rootIndex, 0, out);
}

}  // namespace

std::optional<Value> decodeKeyedArchive(std::span<const std::uint8_t> bytes, std::string* error,
                                        const DecodeLimits& limits) {
    std::string scratch;
    // Without a caller string, messages go to a local scratch string.
    std::string& err = error ? *error : scratch;
    err.clear();
    // The second bound matches the 32-bit length that plist_from_bin takes.
    if (bytes.size() > limits.maxInputBytes || bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        err = "archive of " + std::to_string(bytes.size()) + " bytes exceeds the limit of " +
              std::to_string(limits.maxInputBytes) + " bytes";
        return std::nullopt;
    }
    BinaryPlistScan scan;
    // libplist builds at most eight nodes per value we decode (an empty dictionary: its node,
    // three keys, two UID arrays, its class UID and the UID that refers to it), plus the
    // container; so this bound never refuses an archive that the value bound accepts.
    const std::uint64_t plistNodes =
        limits.maxNodes > (UINT64_MAX - 64) / 8 ? UINT64_MAX : 8 * std::uint64_t{limits.maxNodes} + 64;
    // The scan runs before libplist sees the bytes. With maxNodes 100000, the plist bound is 8 *
    // 100000 + 64 = 800,064 nodes.
    if (!scan.run(bytes, kMaxPlistDepth, plistNodes, limits.maxPayloadBytes, err)) return std::nullopt;
    plist_t raw = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()),
                   &raw);
    PlistPtr root(raw);
    // A null root means libplist refused the bytes even though the structural scan passed.
    if (!root) {
        err = "malformed binary property list";
        return std::nullopt;
    }
    // The scan object is passed on because decodeScalar reads its recorded widths.
    Unarchiver u(limits, scan);
    Value value;
    if (!u.run(root.get(), value)) {
        // On failure, err receives the Unarchiver's first message.
        err = u.error;
        return std::nullopt;
    }
    return value;
}

}  // namespace skelv
