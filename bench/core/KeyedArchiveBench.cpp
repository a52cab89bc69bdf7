// Encode and decode of a 300-process status snapshot (about 50 KB of archive).
//   bench_keyed_archive                       run the benchmarks
//   bench_keyed_archive --export-json FILE    write the document as typed JSON and exit
// Reference: the same archive built as a libplist tree and written with plist_to_bin.

#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "SampleDocuments.hpp"
#include "core/KeyedArchive.hpp"
#include "core/TypedJson.hpp"

namespace {

using namespace skelv;

// Builds the 300-process snapshot on the first call and returns the same static instance
// afterwards. Each benchmark calls this before its timed loop, so building the snapshot is never
// timed.
const Value& document() {
    static const Value doc = testing::makeStatusSnapshotMessage(300);
    return doc;
}

/// The same archive layout as encodeKeyedArchive, built as a libplist tree.
class TreeArchiver {
public:
    // Slot 0 holds the "$null" string, and add(root) then always takes slot 1, because every
    // branch of add (and str, for a new string) reserves its slot before visiting children. That
    // is why "$top" can name UID 1 without asking. The handles in objects_ are appended to the
    // "$objects" array, so freeing the returned container frees all of them. Nothing is cleared
    // afterwards, so one instance serves one call.
    plist_t archive(const Value& root) {
        objects_.push_back(plist_new_string("$null"));
        add(root);
        plist_t objs = plist_new_array();
        for (auto o : objects_) plist_array_append_item(objs, o);
        plist_t top = plist_new_dict();
        plist_dict_set_item(top, "root", plist_new_uid(1));
        plist_t container = plist_new_dict();
        plist_dict_set_item(container, "$archiver", plist_new_string("NSKeyedArchiver"));
        plist_dict_set_item(container, "$version", plist_new_uint(100000));
        plist_dict_set_item(container, "$top", top);
        plist_dict_set_item(container, "$objects", objs);
        return container;
    }

private:
    // Reserves the next index with an empty handle, which is filled once the object is built.
    // Reserving first gives a container a lower index than anything it holds.
    std::uint64_t slot() {
        objects_.push_back(nullptr);
        return objects_.size() - 1;
    }
    // Returns the index of the class description for name, building it only once. classes_ yields
    // 0 for a name it has not seen, and 0 can never be a real class slot because "$null" already
    // occupies it.
    std::uint64_t cls(const char* name) {
        auto& c = classes_[name];
        if (!c) {
            c = slot();
            plist_t d = plist_new_dict();
            plist_dict_set_item(d, "$classname", plist_new_string(name));
            plist_t chain = plist_new_array();
            plist_array_append_item(chain, plist_new_string(name));
            plist_array_append_item(chain, plist_new_string("NSObject"));
            plist_dict_set_item(d, "$classes", chain);
            objects_[c] = d;
        }
        return c;
    }
    // Interns strings: the first occurrence gets a slot, and later occurrences, dictionary keys
    // included, reuse that index, so a key repeated across many dictionaries is stored once.
    std::uint64_t str(const std::string& s) {
        auto [it, inserted] = strings_.try_emplace(s, 0);
        if (inserted) {
            it->second = slot();
            objects_[it->second] = plist_new_string(s.c_str());
        }
        return it->second;
    }
    std::uint64_t add(const Value& v) {
        switch (v.type()) {
            case Value::Type::String:
                return str(*v.string());
            // A dictionary becomes parallel NS.keys and NS.objects arrays of UIDs in the
            // dictionary's iteration order. Each value is added recursively before the next key is
            // read, so nested objects take slots in depth-first order.
            case Value::Type::Dict: {
                const auto i = slot();
                plist_t keys = plist_new_array(), values = plist_new_array();
                for (const auto& [k, x] : *v.dictionary()) {
                    plist_array_append_item(keys, plist_new_uid(str(k)));
                    plist_array_append_item(values, plist_new_uid(add(x)));
                }
                plist_t d = plist_new_dict();
                plist_dict_set_item(d, "NS.keys", keys);
                plist_dict_set_item(d, "NS.objects", values);
                plist_dict_set_item(d, "$class", plist_new_uid(cls("NSDictionary")));
                objects_[i] = d;
                return i;
            }
            case Value::Type::List: {
                const auto i = slot();
                plist_t values = plist_new_array();
                for (const auto& x : *v.array()) plist_array_append_item(values, plist_new_uid(add(x)));
                plist_t d = plist_new_dict();
                plist_dict_set_item(d, "NS.objects", values);
                plist_dict_set_item(d, "$class", plist_new_uid(cls("NSArray")));
                objects_[i] = d;
                return i;
            }
            case Value::Type::DateTime: {
                const auto i = slot();
                plist_t d = plist_new_dict();
                // A date is stored as a real number of seconds since 2001 under NS.time, inside a
                // dictionary tagged with the NSDate class.
                plist_dict_set_item(d, "NS.time", plist_new_real(v.getIf<Date>()->secondsSince2001));
                plist_dict_set_item(d, "$class", plist_new_uid(cls("NSDate")));
                objects_[i] = d;
                return i;
            }
            case Value::Type::Null: {
                const auto i = slot();
                plist_t d = plist_new_dict();
                plist_dict_set_item(d, "$class", plist_new_uid(cls("NSNull")));
                objects_[i] = d;
                return i;
            }
            default: {
                const auto i = slot();
                plist_t n = nullptr;
                switch (v.type()) {
                    case Value::Type::Bool:
                        n = plist_new_bool(v.toBool());
                        break;
                    case Value::Type::Int:
                        n = plist_new_uint(static_cast<std::uint64_t>(*v.getIf<std::int64_t>()));
                        break;
                    case Value::Type::UInt:
                        n = plist_new_uint(*v.getIf<std::uint64_t>());
                        break;
                    case Value::Type::Bytes: {
                        const auto& d = *v.getIf<Data>();
                        n = plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
                        break;
                    }
                    default:
                        n = plist_new_real(v.toDouble());
                        break;
                }
                objects_[i] = n;
                return i;
            }
        }
    }

    std::vector<plist_t> objects_;
    std::unordered_map<std::string, std::uint64_t> strings_;
    std::unordered_map<std::string, std::uint64_t> classes_;
};

void EncodeDirect(benchmark::State& state) {
    const Value& doc = document();
    std::size_t size = 0;
    // size holds the archive length from the last iteration. Every iteration encodes the same
    // document, so iterations × size is the total number of bytes produced.
    for (auto _ : state) {
        Data d = encodeKeyedArchive(doc);
        size = d.size();
        benchmark::DoNotOptimize(d.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["archive_bytes"] = static_cast<double>(size);
}

void EncodeLibplistTree(benchmark::State& state) {
    const Value& doc = document();
    std::size_t size = 0;
    for (auto _ : state) {
        // Uses a fresh archiver each iteration, because archive() leaves its slots and caches
        // filled. The timed work covers building the tree, binary serialization and freeing both.
        plist_t tree = TreeArchiver().archive(doc);
        char* buf = nullptr;
        std::uint32_t len = 0;
        // plist_to_bin allocates buf itself, which is why it is released below with std::free,
        // separately from the tree.
        plist_to_bin(tree, &buf, &len);
        size = len;
        benchmark::DoNotOptimize(buf);
        std::free(buf);
        plist_free(tree);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["archive_bytes"] = static_cast<double>(size);
}

void Decode(benchmark::State& state) {
    // Encodes the archive once before the loop, so only decoding is timed.
    const Data archive = encodeKeyedArchive(document());
    for (auto _ : state) {
        auto v = decodeKeyedArchive(archive);
        // A falsy result marks the run as failed instead of reporting times for a decode that did
        // not succeed.
        if (!v) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * archive.size()));
}

void DecodeLibplistParseOnly(benchmark::State& state) {
    // Parses the same bytes only into a generic libplist tree and stops there, without rebuilding
    // Values from the keyed-archive layout as Decode does.
    const Data archive = encodeKeyedArchive(document());
    for (auto _ : state) {
        plist_t root = nullptr;
        plist_from_bin(reinterpret_cast<const char*>(archive.data()),
                       static_cast<std::uint32_t>(archive.size()), &root);
        benchmark::DoNotOptimize(root);
        plist_free(root);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * archive.size()));
}

BENCHMARK(EncodeDirect)->Unit(benchmark::kMicrosecond);
BENCHMARK(EncodeLibplistTree)->Unit(benchmark::kMicrosecond);
BENCHMARK(Decode)->Unit(benchmark::kMicrosecond);
BENCHMARK(DecodeLibplistParseOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Only the exact form "--export-json FILE", with nothing after it, takes this path; any other
    // arguments go to the benchmark library.
    if (argc == 3 && std::string_view(argv[1]) == "--export-json") {
        const std::string json = toTypedJson(document());
        std::FILE* f = std::fopen(argv[2], "wb");
        // A failed open, a short write or a failing close each print the system error for the path
        // and return 1.
        if (!f || std::fwrite(json.data(), 1, json.size(), f) != json.size() || std::fclose(f) != 0) {
            std::perror(argv[2]);
            return 1;
        }
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    // Arguments the benchmark library does not recognise end the program with status 1 before
    // anything runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
