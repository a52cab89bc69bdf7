/*
 * Implements the out-of-line parts of Date, Dictionary and Value. Dictionary keeps its entries in
 * one vector: find, set and erase scan it linearly, and the enumeration order is the insertion
 * order. fromEntries is the bulk builder that merges repeated keys. Value's numeric views convert
 * between the variant's alternatives, clamping where needed, and equality defers to the variant,
 * which uses Dictionary's order-insensitive comparison.
 */
#include "core/Value.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace skelv {

Date Date::now() {
    using namespace std::chrono;
    // The clock is read at microsecond resolution and then moved to the 2001 reference.
    const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return fromUnix(static_cast<double>(us) / 1e6);
}

Dictionary::Dictionary(std::initializer_list<Entry> entries) {
    entries_.reserve(entries.size());
    // Going through set merges repeated keys, so {{"a",1},{"a",2}} holds a single entry a=2.
    for (const auto& e : entries) set(e.first, e.second);
}

const Value* Dictionary::find(std::string_view key) const {
    for (const auto& e : entries_)
        if (e.first == key) return &e.second;
    return nullptr;
}

Value* Dictionary::find(std::string_view key) {
    for (auto& e : entries_)
        if (e.first == key) return &e.second;
    return nullptr;
}

Value& Dictionary::set(std::string key, Value value) {
    // Replacing the value in place keeps the key's original position.
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return *existing;
    }
    return entries_.emplace_back(std::move(key), std::move(value)).second;
}

Value& Dictionary::appendUnique(std::string key, Value value) {
    // If the key is already present, find() will keep returning the earlier entry.
    return entries_.emplace_back(std::move(key), std::move(value)).second;
}

bool Dictionary::erase(std::string_view key) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
    if (it == entries_.end()) return false;
    // vector::erase shifts the later entries down, so the remaining order is kept.
    entries_.erase(it);
    return true;
}

Dictionary Dictionary::fromEntries(std::vector<Entry> entries) {
    Dictionary out;
    // Small dictionaries are the rule; a hash index only pays off beyond a handful of keys.
    if (entries.size() <= 8) {
        out.entries_.reserve(entries.size());
        for (auto& e : entries) out.set(std::move(e.first), std::move(e.second));
        return out;
    }
    // key -> (position of its first occurrence, index of its last entry)
    std::unordered_map<std::string_view, std::pair<std::size_t, std::size_t>> index;
    index.reserve(entries.size());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The first occurrence of a key reserves the next output slot, and later repeats only
        // update the entry index. For keys a,b,a: a→(0,2) and b→(1,1), so the result is [a from
        // entry 2, b from entry 1].
        auto [it, inserted] = index.try_emplace(entries[i].first, kept, i);
        if (inserted) ++kept;
        else it->second.second = i;
    }
    out.entries_.resize(kept);
    // Each kept slot is filled exactly once, by the winning entry.
    for (auto& [key, where] : index) out.entries_[where.first] = std::move(entries[where.second]);
    return out;
}

bool operator==(const Dictionary& a, const Dictionary& b) {
    if (a.size() != b.size()) return false;
    // Equality ignores order: two dictionaries are equal when they map the same keys to equal values.
    for (const auto& [k, v] : a) {
        const Value* other = b.find(k);
        if (!other || !(*other == v)) return false;
    }
    return true;
}

bool Value::isNumber() const {
    switch (type()) {
        case Type::Int:
        case Type::UInt:
        case Type::Float:
        case Type::Double: return true;
        default: return false;
    }
}

namespace {
std::int64_t saturate(double d) {
    if (std::isnan(d)) return 0;
    // 9223372036854775807.0 rounds to 2^63 as a double, so this catches every double above the
    // int64 range. In-range values are truncated toward zero by the cast.
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}
}  // namespace

std::int64_t Value::toInt64() const {
    switch (type()) {
        case Type::Bool: return std::get<bool>(v_) ? 1 : 0;
        case Type::Int: return std::get<std::int64_t>(v_);
        case Type::UInt: {
            auto u = std::get<std::uint64_t>(v_);
            // Values above INT64_MAX clamp to it instead of wrapping to a negative number.
            return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? std::numeric_limits<std::int64_t>::max()
                       : static_cast<std::int64_t>(u);
        }
        case Type::Float: return saturate(std::get<float>(v_));
        case Type::Double: return saturate(std::get<double>(v_));
        default: return 0;
    }
}

double Value::toDouble() const {
    switch (type()) {
        case Type::Bool: return std::get<bool>(v_) ? 1.0 : 0.0;
        case Type::Int: return static_cast<double>(std::get<std::int64_t>(v_));
        // Values above 2^53 are rounded to the nearest double.
        case Type::UInt: return static_cast<double>(std::get<std::uint64_t>(v_));
        case Type::Float: return std::get<float>(v_);
        case Type::Double: return std::get<double>(v_);
        default: return 0.0;
    }
}

bool Value::toBool() const {
    switch (type()) {
        case Type::Bool: return std::get<bool>(v_);
        case Type::Int: return std::get<std::int64_t>(v_) != 0;
        case Type::UInt: return std::get<std::uint64_t>(v_) != 0;
        case Type::Float: return std::get<float>(v_) != 0.0f;
        case Type::Double: return std::get<double>(v_) != 0.0;
        default: return false;
    }
}

std::string_view Value::toStringView() const {
    if (const auto* s = string()) return *s;
    return {};
}

const Value* Value::find(std::string_view key) const {
    if (const auto* d = dictionary()) return d->find(key);
    return nullptr;
}

// Variant equality requires the same alternative, so Int 1 differs from UInt 1 and Float 1 differs
// from Double 1, and a NaN double is not equal to itself.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

const char* Value::typeName(Type t) {
    switch (t) {
        case Type::Null: return "null";
        case Type::Bool: return "boolean";
        case Type::Int: return "integer";
        case Type::UInt: return "unsigned integer";
        case Type::Float: return "float";
        case Type::Double: return "real";
        case Type::String: return "string";
        case Type::DateTime: return "date";
        case Type::Bytes: return "data";
        case Type::List: return "array";
        case Type::Dict: return "dictionary";
    }
    // Reached only for a Type value outside the enumerators.
    return "?";
}

}  // namespace skelv
