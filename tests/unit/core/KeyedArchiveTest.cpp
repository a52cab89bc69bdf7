/*
 * Tests the NSKeyedArchiver-format encoder and decoder: round trips of every value type, the
 * container layout the writer produces, archives shaped the way other archivers write them, and a
 * catalogue of malformed inputs that must each be refused with a one-line error. Small helpers
 * build hand-made archives as libplist trees, and toBin serializes each tree and frees it.
 * rawPlist writes binary property-list bytes directly, for cases libplist would not produce.
 * decode forwards to decodeKeyedArchive with optional error text and DecodeLimits, so a test can
 * tighten maxNodes or maxInputBytes, and Parsed reads written archives back with libplist for
 * structural checks.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

#include "SampleDocuments.hpp"
#include "core/KeyedArchive.hpp"
#include "core/TypedJson.hpp"

namespace skelv {
namespace {

// ---- builders for hand-made archives (libplist trees) ----

plist_t str(const char* s) {
    return plist_new_string(s);
}
// UIDs are the references keyed archives use between entries of $objects; a plain integer node
// would not count as one.
plist_t uid(std::uint64_t i) {
    return plist_new_uid(i);
}
plist_t integer(std::uint64_t i) {
    return plist_new_uint(i);
}

// plist_array_append_item adopts each node, so the items belong to the returned array and must not
// be freed separately.
plist_t arr(std::initializer_list<plist_t> items) {
    plist_t a = plist_new_array();
    for (auto i : items) plist_array_append_item(a, i);
    return a;
}

// Keys are copied from the C strings, and the value nodes are adopted by the dictionary.
plist_t dict(std::initializer_list<std::pair<const char*, plist_t>> items) {
    plist_t d = plist_new_dict();
    for (auto& [k, v] : items) plist_dict_set_item(d, k, v);
    return d;
}

// classEntry("NSMutableArray", "NSArray") gives the chain [NSMutableArray, NSArray, NSObject];
// without a superclass the chain has two entries, the shape the writer is expected to produce.
plist_t classEntry(const char* name, const char* super = nullptr) {
    plist_t chain = arr({str(name)});
    if (super) plist_array_append_item(chain, str(super));
    plist_array_append_item(chain, str("NSObject"));
    return dict({{"$classname", str(name)}, {"$classes", chain}});
}

plist_t uids(std::initializer_list<std::uint64_t> ids) {
    plist_t a = plist_new_array();
    for (auto i : ids) plist_array_append_item(a, uid(i));
    return a;
}

// Consumes root: both the serialized buffer and the tree are freed here, so callers must not free
// either again.
Data toBin(plist_t root) {
    char* buf = nullptr;
    std::uint32_t len = 0;
    plist_to_bin(root, &buf, &len);
    Data d(buf, buf + len);
    std::free(buf);
    plist_free(root);
    return d;
}

/// A container around objects (element 0 must be "$null" unless the case is about that).
Data container(std::vector<plist_t> objects, plist_t root = nullptr) {
    // Unless a test passes its own node, $top.root is UID 1, where the archiver places the root
    // object.
    plist_t objs = plist_new_array();
    for (auto o : objects) plist_array_append_item(objs, o);
    return toBin(dict({{"$archiver", str("NSKeyedArchiver")},
                       {"$version", integer(100000)},
                       {"$top", dict({{"root", root ? root : uid(1)}})},
                       {"$objects", objs}}));
}

/// Raw binary property list from pre-encoded objects, for cases libplist would not write.
/// Objects refer to each other with one-byte references.
Data rawPlist(const std::vector<Data>& objects, std::uint64_t top = 0, std::uint8_t refSize = 1) {
    // Layout: the 8-byte header, the objects back to back, a 4-byte big-endian offset for each
    // object, then the 32-byte trailer.
    Data out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint32_t> offsets;
    for (const auto& o : objects) {
        offsets.push_back(static_cast<std::uint32_t>(out.size()));
        out.insert(out.end(), o.begin(), o.end());
    }
    const auto table = out.size();
    for (auto off : offsets)
        for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(off >> (8 * i)));
    // Trailer byte 6 is the offset width (4, matching the loop above) and byte 7 the reference
    // width; three big-endian 64-bit fields follow at 8, 16 and 24: the object count, the index of
    // the top object and the position of the offset table.
    Data trailer(32, 0);
    trailer[6] = 4;
    trailer[7] = refSize;
    auto be = [&](std::size_t at, std::uint64_t v) {
        for (int i = 0; i < 8; ++i) trailer[at + i] = static_cast<std::uint8_t>(v >> (8 * (7 - i)));
    };
    be(8, objects.size());
    be(16, top);
    be(24, table);
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

// Uses the default limits unless a test passes tighter ones.
std::optional<Value> decode(const Data& d, std::string* error = nullptr, const DecodeLimits& limits = {}) {
    return decodeKeyedArchive(d, error, limits);
}

/// Parses an archive with libplist for structural checks of what we write.
struct Parsed {
    // Stays null if libplist cannot parse the bytes, so tests assert on it before walking the
    // tree.
    plist_t root = nullptr;
    explicit Parsed(const Data& d) {
        plist_from_bin(reinterpret_cast<const char*>(d.data()), static_cast<std::uint32_t>(d.size()), &root);
    }
    // Parsed owns the tree, so nodes returned by object() are borrowed and are freed with it.
    ~Parsed() { plist_free(root); }
    plist_t objects() const { return plist_dict_get_item(root, "$objects"); }
    plist_t object(std::uint32_t i) const { return plist_array_get_item(objects(), i); }
    std::uint32_t count() const { return plist_array_get_size(objects()); }
};

// A missing or non-string node yields "", so a comparison fails cleanly instead of reading through
// a null pointer.
std::string plistString(plist_t node) {
    return node && plist_get_node_type(node) == PLIST_STRING ? plist_get_string_ptr(node, nullptr) : "";
}

// ---- round trips ----

TEST(KeyedArchive, RoundTripsStatusSnapshotAndLogin) {
    for (const Value& doc : {testing::makeStatusSnapshotMessage(300), testing::makeLoginMessage()}) {
        const Data archive = encodeKeyedArchive(doc);
        std::string error;
        auto back = decode(archive, &error);
        ASSERT_TRUE(back) << error;
        EXPECT_EQ(*back, doc);
        // Equality ignores key order; the typed JSON text does not.
        EXPECT_EQ(toTypedJson(*back), toTypedJson(doc));
    }
    const auto size = encodeKeyedArchive(testing::makeStatusSnapshotMessage(300)).size();
    EXPECT_GT(size, 30000u);
    EXPECT_LT(size, 80000u);
}

TEST(KeyedArchive, RoundTripsEveryValueType) {
    // The values sit at the edges of the encoding: integers on either side of the 1-, 2-, 4- and
    // 8-byte limits and past the signed range, floats that must keep 4 bytes, strings and data
    // around 15 bytes (the longest length that fits in the marker is 14), non-ASCII text, embedded
    // NULs, zero, negative and fractional dates, and names the container itself uses, such as
    // $null.
    const std::vector<Value> values = {
        0,
        1,
        255,
        256,
        65535,
        65536,
        std::int64_t{4294967295},
        std::int64_t{4294967296},
        std::numeric_limits<std::int64_t>::max(),
        -1,
        std::numeric_limits<std::int64_t>::min(),
        std::uint64_t{9223372036854775808ull},
        std::numeric_limits<std::uint64_t>::max(),
        1.5f,
        -0.0f,
        std::numeric_limits<float>::max(),
        0.1,
        std::numeric_limits<double>::denorm_min(),
        -std::numeric_limits<double>::infinity(),
        true,
        false,
        "",
        "a",
        std::string(14, 'x'),
        std::string(15, 'y'),
        std::string(16, 'z'),
        std::string(1000, 'q'),
        "Grüße",
        "😀 astral",
        std::string("nul\0inside", 10),
        std::string(1, '\0'),
        "$null",
        "NS.keys",
        Data{},
        Data(15, 7),
        Data(16, 8),
        Data(70000, 9),
        Date{0},
        Date{-978307200.0},
        Date{787654321.123456},
        Dictionary{},
        Array{},
        Array{Array{Dictionary{}}},
        nullptr,
    };
    for (const auto& v : values) {
        // Each value appears once under a key and twice in an array, so repeated occurrences of
        // one value are exercised as well.
        const Value doc = Dictionary{{"v", v}, {"again", Array{v, v}}};
        std::string error;
        auto back = decode(encodeKeyedArchive(doc), &error);
        ASSERT_TRUE(back) << toTypedJson(doc) << ": " << error;
        EXPECT_EQ(*back, doc) << toTypedJson(doc) << " came back as " << toTypedJson(*back);
    }
    // A root need not be a dictionary.
    for (const Value& root : {Value("just a string"), Value(42), Value(Array{1, "two"}), Value()}) {
        auto back = decode(encodeKeyedArchive(root));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, root);
    }
}

TEST(KeyedArchive, DeepestAcceptedNestingRoundTrips) {
    // The typed-JSON reader and the archive reader share the default depth bound.
    std::string json(257, '[');
    json += std::string(257, ']');
    std::string error;
    // 257 opening brackets and 257 closing ones give 257 nested arrays; wrapping one more level
    // makes parseTypedJson fail, so this is exactly the deepest accepted level.
    auto doc = parseTypedJson(json, &error);
    ASSERT_TRUE(doc) << error;
    auto back = decode(encodeKeyedArchive(*doc), &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(*back, *doc);
    EXPECT_FALSE(parseTypedJson("[" + json + "]", &error));
}

TEST(KeyedArchive, SmallUnsignedComesBackSignedAndNaNSurvives) {
    // The format has one integer type; only values above the signed range need "unsigned".
    auto back = decode(encodeKeyedArchive(Dictionary{{"u", std::uint64_t{5}}, {"n", std::nan("")}}));
    ASSERT_TRUE(back);
    // A uint64 holding 5 comes back as a plain integer value.
    EXPECT_EQ(*back->find("u"), Value(5));
    // NaN never compares equal to itself, so the check is on the type and isnan rather than on
    // whole-value equality.
    ASSERT_EQ(back->find("n")->type(), Value::Type::Double);
    EXPECT_TRUE(std::isnan(back->find("n")->toDouble()));
}

TEST(KeyedArchive, LargeGraphsUseWiderReferences) {
    // Past 256 and 65536 property-list objects the writer switches to 2- and 4-byte references.
    for (int n : {40, 300, 40000}) {
        Array a;
        for (int i = 0; i < n; ++i)
            a.emplace_back(i % 3 == 0 ? Value("s" + std::to_string(i)) : Value(i * 1000));
        const Value doc = Dictionary{{"items", std::move(a)}};
        std::string error;
        auto back = decode(encodeKeyedArchive(doc), &error);
        ASSERT_TRUE(back) << n << ": " << error;
        EXPECT_EQ(*back, doc) << n;
    }
}

TEST(KeyedArchive, WritesTheArchiverContainer) {
    // "shared" is used as a key and as a value at several depths, and "event" as a key and as a
    // value, so the string counts below show each is stored only once.
    const Value doc = Dictionary{{"event", "monitor:push"},
                                 {"info", Dictionary{{"a", "shared"},
                                                     {"b", "shared"},
                                                     {"list", Array{"shared", "event", Date{1.5}}},
                                                     {"nested", Dictionary{{"shared", 1.25f}}}}}};
    const Data archive = encodeKeyedArchive(doc);
    Parsed p(archive);
    ASSERT_TRUE(p.root);
    EXPECT_EQ(plistString(plist_dict_get_item(p.root, "$archiver")), "NSKeyedArchiver");
    std::uint64_t version = 0;
    plist_get_uint_val(plist_dict_get_item(p.root, "$version"), &version);
    EXPECT_EQ(version, 100000u);
    std::uint64_t rootUid = 0;
    // The writer puts the root object at index 1, right after $null at index 0, and $top.root
    // points to it.
    plist_get_uid_val(plist_dict_get_item(plist_dict_get_item(p.root, "$top"), "root"), &rootUid);
    EXPECT_EQ(rootUid, 1u);
    EXPECT_EQ(plistString(p.object(0)), "$null");
    ASSERT_EQ(plist_get_node_type(p.object(1)), PLIST_DICT);
    EXPECT_TRUE(plist_dict_get_item(p.object(1), "NS.keys"));

    std::map<std::string, int> strings, classes;
    // Starts at 1 to skip $null, which is also a string and would otherwise be counted.
    for (std::uint32_t i = 1; i < p.count(); ++i) {
        plist_t o = p.object(i);
        if (plist_get_node_type(o) == PLIST_STRING) ++strings[plistString(o)];
        // Dictionaries without $classname are data objects, not class entries, and are skipped.
        if (plist_t name =
                plist_get_node_type(o) == PLIST_DICT ? plist_dict_get_item(o, "$classname") : nullptr) {
            ++classes[plistString(name)];
            plist_t chain = plist_dict_get_item(o, "$classes");
            // None of the classes written here has an intermediate superclass, so each chain is
            // exactly the class name followed by NSObject.
            ASSERT_EQ(plist_array_get_size(chain), 2u);
            EXPECT_EQ(plistString(plist_array_get_item(chain, 0)), plistString(name));
            EXPECT_EQ(plistString(plist_array_get_item(chain, 1)), "NSObject");
        }
    }
    // Equal strings are stored once, whether used as key or value; one entry per class.
    EXPECT_EQ(strings["shared"], 1);
    EXPECT_EQ(strings["event"], 1);
    // The top-level and nested dictionaries share one NSDictionary entry; strings and numbers are
    // written as plain property-list objects with no class entry.
    EXPECT_EQ(classes, (std::map<std::string, int>{{"NSArray", 1}, {"NSDate", 1}, {"NSDictionary", 1}}));
    // The float keeps its 4-byte width.
    auto back = decode(archive);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->find("info")->find("nested")->find("shared")->type(), Value::Type::Float);
}

// ---- reading what other archivers write ----

TEST(KeyedArchive, ReadsMutableClassesAndAnyObjectOrder) {
    // Root at 1 as the archiver writes it; everything else deliberately out of order, classes
    // first, strings and data as NSMutableString/NSMutableData objects.
    const Data archive = container({
        str("$null"),
        dict({{"NS.keys", uids({5, 6, 7, 8})}, {"NS.objects", uids({9, 10, 11, 12})}, {"$class", uid(2)}}),
        classEntry("NSMutableDictionary", "NSDictionary"),
        classEntry("NSMutableArray", "NSArray"),
        classEntry("NSMutableString", "NSString"),
        str("text"),
        dict({{"NS.string", str("list")}, {"$class", uid(4)}}),  // a key that is a mutable string
        str("data"),
        str("inline"),
        dict({{"NS.string", str("héllo")}, {"$class", uid(4)}}),
        dict({{"NS.objects", uids({9, 13, 0})}, {"$class", uid(3)}}),
        dict({{"NS.data", plist_new_data("\x01\x02", 2)}, {"$class", uid(14)}}),
        dict({{"NS.string", uid(15)}, {"$class", uid(16)}}),
        dict({{"NS.time", plist_new_real(12.5)}, {"$class", uid(17)}}),
        classEntry("NSMutableData", "NSData"),
        str("by reference"),
        classEntry("NSString"),
        classEntry("NSDate"),
    });
    std::string error;
    auto v = decode(archive, &error);
    ASSERT_TRUE(v) << error;
    // Object 10 lists 9, 13 and 0: the mutable string "héllo", the NSDate at 12.5, and UID 0,
    // which decodes as null. Its key "list" is itself the NSMutableString at object 6, and object
    // 12 holds its text by reference to object 15 rather than inline.
    const Value expected = Dictionary{{"text", "héllo"},
                                      {"list", Array{"héllo", Date{12.5}, nullptr}},
                                      {"data", Data{1, 2}},
                                      {"inline", "by reference"}};
    EXPECT_EQ(*v, expected) << toTypedJson(*v);
}

TEST(KeyedArchive, DuplicateKeysLastWinsInLinearTime) {
    // The keys refer to objects 2, 3 and 2, so k1 occurs twice, with values 1 and 3; the later 3
    // wins and k2 keeps 2.
    auto v = decode(
        container({str("$null"),
                   dict({{"NS.keys", uids({2, 3, 2})}, {"NS.objects", uids({4, 5, 6})}, {"$class", uid(7)}}),
                   str("k1"), str("k2"), integer(1), integer(2), integer(3), classEntry("NSDictionary")}));
    ASSERT_TRUE(v);
    EXPECT_EQ(toTypedJson(*v), R"({"k1":3,"k2":2})");

    // 50 000 entries over two keys: a quadratic merge would take minutes.
    plist_t keys = plist_new_array(), values = plist_new_array();
    for (int i = 0; i < 50000; ++i) {
        // Keys alternate between a and b and every value is 7, so the result must hold exactly two
        // entries.
        plist_array_append_item(keys, uid(2 + i % 2));
        plist_array_append_item(values, uid(4));
    }
    auto big =
        decode(container({str("$null"), dict({{"NS.keys", keys}, {"NS.objects", values}, {"$class", uid(5)}}),
                          str("a"), str("b"), integer(7), classEntry("NSDictionary")}));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->dictionary()->size(), 2u);
}

TEST(KeyedArchive, SharedSubgraphsDecodeAsCopies) {
    // Object 1 lists object 2 three times; sharing without a loop is accepted, and each use
    // decodes into its own copy of ["x"].
    auto v = decode(
        container({str("$null"), dict({{"NS.objects", uids({2, 2, 2})}, {"$class", uid(3)}}),
                   dict({{"NS.objects", uids({4})}, {"$class", uid(3)}}), classEntry("NSArray"), str("x")}));
    ASSERT_TRUE(v);
    EXPECT_EQ(toTypedJson(*v), R"([["x"],["x"],["x"]])");
}

TEST(KeyedArchive, StringsLeaveTheDecoderAsValidUtf8) {
    // The one-byte string form may carry any byte; patch such bytes into an archive we wrote.
    Data archive = encodeKeyedArchive(Dictionary{{"k", "@@@@ok"}});
    const std::string marker = "@@@@";
    auto at = std::search(archive.begin(), archive.end(), marker.begin(), marker.end());
    ASSERT_NE(at, archive.end());
    at[0] = 0xFF, at[1] = 0xC3, at[2] = 0xA9, at[3] = 0xE2;  // bad, "é", truncated sequence
    std::string error;
    auto v = decode(archive, &error);
    ASSERT_TRUE(v) << error;
    // Each bad byte becomes U+FFFD (EF BF BD): the lone FF, and the E2 cut short by "o". The valid
    // C3 A9 pair is kept.
    EXPECT_EQ(v->find("k")->toStringView(), "\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBDok");
}

TEST(KeyedArchive, ValueBoundAloneDecidesForValidArchives) {
    // However node-heavy the shape, an archive within the value bound decodes and one value
    // more is refused by that bound, not by the property-list pre-scan.
    struct Shape {
        const char* name;
        Value element;
        std::size_t valuesEach;
    };
    // valuesEach counts the decoded values per element: a one-entry dictionary is the dictionary,
    // its key and its value, hence 3.
    const Shape shapes[] = {{"empty dictionaries", Dictionary{}, 1},
                            {"one-entry dictionaries", Dictionary{{"k", 1}}, 3},
                            {"empty arrays", Array{}, 1},
                            {"nulls", nullptr, 1},
                            {"dates", Date{1}, 1},
                            {"integers", 7, 1}};
    for (const auto& shape : shapes) {
        const std::size_t n = 3000;
        DecodeLimits limits;
        // The extra 1 is the outer array: for empty dictionaries maxNodes is 1 + 3000 = 3001,
        // exactly enough, and 3000 is one short.
        limits.maxNodes = 1 + n * shape.valuesEach;
        const Data archive = encodeKeyedArchive(Array(n, shape.element));
        std::string error;
        EXPECT_TRUE(decode(archive, &error, limits)) << shape.name << ": " << error;
        limits.maxNodes -= 1;
        EXPECT_FALSE(decode(archive, &error, limits)) << shape.name;
        // The message must name the value bound, which shows that the property-list pre-scan did
        // not reject the archive first.
        EXPECT_NE(error.find("values"), std::string::npos) << shape.name << ": " << error;
    }
}

// ---- malformed input ----

/// An archive of `levels` arrays where each refers to the next one twice: tiny on the wire,
/// 2^levels values when expanded.
Data doublingArchive(int levels) {
    // Array i sits at index i + 1 and refers twice to index i + 2; the last array points at the
    // leaf string, and the class entry follows at levels + 2, so 60 levels expand to 2^60 leaves.
    std::vector<plist_t> objects{str("$null")};
    for (int i = 0; i < levels; ++i) {
        const auto next = static_cast<std::uint64_t>(i + 2);
        objects.push_back(dict({{"NS.objects", uids({next, next})}, {"$class", uid(levels + 2)}}));
    }
    objects.push_back(str("leaf"));
    objects.push_back(classEntry("NSArray"));
    return container(objects);
}

// Same layout with one reference per level: depth arrays nested around a single string, so 300
// levels go past the 256 bound.
Data chainArchive(int depth) {
    std::vector<plist_t> objects{str("$null")};
    for (int i = 0; i < depth; ++i)
        objects.push_back(
            dict({{"NS.objects", uids({static_cast<std::uint64_t>(i + 2)})}, {"$class", uid(depth + 2)}}));
    objects.push_back(str("bottom"));
    objects.push_back(classEntry("NSArray"));
    return container(objects);
}

struct Malformed {
    const char* name;
    Data bytes;
    const char* error;  // expected part of the message
    // Default limits unless a case needs a tighter one.
    DecodeLimits limits = {};
};

std::vector<Malformed> malformedCases() {
    const Data valid = encodeKeyedArchive(testing::makeLoginMessage());
    // Used with one byte less than the valid archive's size, so the size check is the only thing
    // that can fail.
    auto withLimit = [](std::size_t maxInput) {
        DecodeLimits l;
        l.maxInputBytes = maxInput;
        return l;
    };
    auto dictClass = [] { return classEntry("NSDictionary"); };
    DecodeLimits smallGraph;  // the default bound behaves the same, only slower under sanitizers
    smallGraph.maxNodes = 100000;
    // Each case breaks one rule of an otherwise plausible archive, so the expected fragment can
    // only come from that check; the exponential case uses smallGraph to cap expansion at 100000
    // values.
    std::vector<Malformed> cases = {
        {"empty input", {}, "too short"},
        {"not a property list", Data(100, 'x'), "bad header"},
        {"truncated", Data(valid.begin(), valid.begin() + static_cast<long>(valid.size() / 2)), "malformed"},
        {"larger than the limit", valid, "exceeds the limit", withLimit(valid.size() - 1)},
        {"root is an array", toBin(arr({str("$null")})), "root is not a dictionary"},
        {"wrong $archiver",
         toBin(dict({{"$archiver", str("NSArchiver")},
                     {"$version", integer(100000)},
                     {"$objects", arr({str("$null")})}})),
         "$archiver"},
        {"wrong $version",
         toBin(dict({{"$archiver", str("NSKeyedArchiver")},
                     {"$version", integer(7)},
                     {"$objects", arr({str("$null")})}})),
         "$version"},
        {"no $objects", toBin(dict({{"$archiver", str("NSKeyedArchiver")}, {"$version", integer(100000)}})),
         "$objects"},
        {"$objects without $null", container({str("first"), str("second")}), "$null"},
        {"no $top",
         toBin(dict({{"$archiver", str("NSKeyedArchiver")},
                     {"$version", integer(100000)},
                     {"$objects", arr({str("$null"), str("x")})}})),
         "$top"},
        {"root is not a UID", container({str("$null"), str("x")}, integer(1)), "not a reference"},
        {"root UID outside $objects", container({str("$null"), str("x")}, uid(9)), "outside $objects"},
        {"value UID outside $objects",
         container({str("$null"),
                    dict({{"NS.keys", uids({2})}, {"NS.objects", uids({99})}, {"$class", uid(3)}}), str("k"),
                    dictClass()}),
         "refers to object 99 outside $objects"},
        {"$class UID outside $objects",
         container({str("$null"), dict({{"NS.objects", uids({})}, {"$class", uid(1000)}})}),
         "outside $objects"},
        {"array contains itself",
         container(
             {str("$null"), dict({{"NS.objects", uids({1})}, {"$class", uid(2)}}), classEntry("NSArray")}),
         "reference cycle"},
        {"dictionary contains itself indirectly",
         container({str("$null"),
                    dict({{"NS.keys", uids({3})}, {"NS.objects", uids({2})}, {"$class", uid(4)}}),
                    dict({{"NS.objects", uids({1})}, {"$class", uid(5)}}), str("k"), dictClass(),
                    classEntry("NSArray")}),
         "reference cycle"},
        {"nesting too deep", chainArchive(300), "nested deeper than 256"},
        {"shared references expand exponentially", doublingArchive(60), "expands to more than 100000 values",
         smallGraph},
        {"NS.keys and NS.objects differ in length",
         container({str("$null"),
                    dict({{"NS.keys", uids({2, 2})}, {"NS.objects", uids({2})}, {"$class", uid(3)}}),
                    str("k"), dictClass()}),
         "2 NS.keys but 1 NS.objects"},
        {"integer key",
         container({str("$null"),
                    dict({{"NS.keys", uids({2})}, {"NS.objects", uids({2})}, {"$class", uid(3)}}), integer(5),
                    dictClass()}),
         "key 0 is integer, not a string"},
        {"nil key",
         container({str("$null"),
                    dict({{"NS.keys", uids({0})}, {"NS.objects", uids({0})}, {"$class", uid(2)}}),
                    dictClass()}),
         "not a string"},
        {"unknown class",
         container(
             {str("$null"), dict({{"NS.relative", str("x")}, {"$class", uid(2)}}), classEntry("NSURL")}),
         "unknown class \"NSURL\""},
        {"dictionary without $class", container({str("$null"), dict({{"NS.objects", uids({})}})}), "$class"},
        {"class entry without $classname",
         container({str("$null"), dict({{"NS.objects", uids({})}, {"$class", uid(2)}}), dict({})}),
         "$classname"},
        {"NS.objects not an array",
         container(
             {str("$null"), dict({{"NS.objects", str("no")}, {"$class", uid(2)}}), classEntry("NSArray")}),
         "no NS.objects array"},
        {"element not a UID",
         container({str("$null"), dict({{"NS.objects", arr({str("inline")})}, {"$class", uid(2)}}),
                    classEntry("NSArray")}),
         "NS.objects[0] is not a reference"},
        {"bare UID object", container({str("$null"), uid(1)}), "bare reference"},
        {"plain array object", container({str("$null"), arr({})}), "plain array"},
        {"NSDate without NS.time",
         container({str("$null"), dict({{"$class", uid(2)}}), classEntry("NSDate")}), "NS.time"},
        {"NSMutableString holding a number",
         container({str("$null"), dict({{"NS.string", integer(3)}, {"$class", uid(2)}}),
                    classEntry("NSMutableString")}),
         "NS.string"},
        // Property-list level, written by hand.
        {"reference outside the object table", rawPlist({{0xA1, 0x05}}), "refers to object 5"},
        {"property-list cycle", rawPlist({{0xA1, 0x00}}), "reference cycle"},
        {"non-string property-list key", rawPlist({{0xD1, 0x01, 0x01}, {0x10, 0x07}}), "key is not a string"},
        {"integer wider than 64 bits", rawPlist({{0x14, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}),
         "out of 64-bit range"},
        {"string longer than the data", rawPlist({{0x5F, 0x10, 0xFF}}), "truncated"},
        {"unknown marker", rawPlist({{0x70}}), "unsupported property-list marker 0x70"},
        {"top object outside the table", rawPlist({{0x08}}, 3), "trailer"},
        {"zero reference size", rawPlist({{0x08}}, 0, 0), "trailer"},
    };
    // 30 arrays at the property-list level, each referring to the next twice: 2^30 nodes for
    // a reader that expands references.
    std::vector<Data> doubling;
    // Array i refers twice to object i + 1, and the final single-byte object ends the chain, so 31
    // objects stand for 2^30 nodes.
    for (std::uint8_t i = 0; i < 30; ++i)
        doubling.push_back({0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
    doubling.push_back({0x08});
    cases.push_back(
        {"property-list references expand exponentially", rawPlist(doubling), "expands to too many"});
    return cases;
}

TEST(KeyedArchive, RefusesMalformedInputWithAClearError) {
    // Each case must fail, and its message must contain the expected fragment and stay on one
    // line.
    for (const auto& c : malformedCases()) {
        std::string error;
        auto v = decode(c.bytes, &error, c.limits);
        EXPECT_FALSE(v) << c.name;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": got \"" << error << "\"";
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.name;
    }
}

TEST(KeyedArchive, SurvivesEveryTruncationAndByteFlip) {
    // Each mutation must end in a value or an error, never a crash (sanitizers watch).
    const Data valid = encodeKeyedArchive(testing::makeLoginMessage());
    for (std::size_t n = 0; n < valid.size(); ++n) {
        std::string error;
        // Every proper prefix, from empty up to one byte short, must be refused with a non-empty
        // message.
        EXPECT_FALSE(decode(Data(valid.begin(), valid.begin() + static_cast<long>(n)), &error)) << n;
        EXPECT_FALSE(error.empty());
    }
    for (std::size_t i = 0; i < valid.size(); ++i) {
        // The four masks flip the low bit, a middle bit, the top bit and all bits of each byte in
        // turn.
        for (std::uint8_t flip : {0x01, 0x10, 0x80, 0xFF}) {
            Data d = valid;
            d[i] ^= flip;
            std::string error;
            // A flipped byte may still decode to some value, so only a failure is checked, and it
            // must come with a message.
            if (!decode(d, &error)) {
                EXPECT_FALSE(error.empty()) << i;
            }
        }
    }
}

}  // namespace
}  // namespace skelv
