#pragma once
// The one value model that crosses every boundary: collector payloads, status,
// settings, server messages and D-Bus variants are all Values.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace skelv {

class Value;

/// A point in time, as seconds since 2001-01-01 00:00:00 UTC (the archive's
/// reference date), with sub-second precision.
struct Date {
    double secondsSince2001 = 0;

    /// Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC.
    static constexpr double kUnixOffset = 978307200.0;

    static Date now();
    static Date fromUnix(double unixSeconds) { return Date{unixSeconds - kUnixOffset}; }
    double unixSeconds() const { return secondsSince2001 + kUnixOffset; }
    friend bool operator==(const Date&, const Date&) = default;
};

using Data = std::vector<std::uint8_t>;
using Array = std::vector<Value>;

/// String-keyed dictionary that enumerates in insertion order. Lookups are
/// linear: the dictionaries of this system hold tens of keys, and a flat
/// vector is cheaper to build, move and walk than a node-based map.
class Dictionary {
public:
    using Entry = std::pair<std::string, Value>;
    using const_iterator = std::vector<Entry>::const_iterator;
    using iterator = std::vector<Entry>::iterator;

    Dictionary() = default;
    Dictionary(std::initializer_list<Entry> entries);
    Dictionary(const Dictionary&);
    Dictionary(Dictionary&&) noexcept;
    Dictionary& operator=(const Dictionary&);
    Dictionary& operator=(Dictionary&&) noexcept;
    ~Dictionary();

    // Defined after Value: the entry type is incomplete here.
    std::size_t size() const;
    bool empty() const;
    void reserve(std::size_t n);
    void clear();

    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    /// Sets key to value, replacing an existing entry in place (its position is kept).
    Value& set(std::string key, Value value);
    /// Appends without looking for an existing key; the caller guarantees uniqueness.
    Value& appendUnique(std::string key, Value value);
    /// Removes key; returns whether it was present.
    bool erase(std::string_view key);
    /// Builds a dictionary from entries that may repeat keys: the last value wins and
    /// keeps the position of the first occurrence. Linear in the number of entries.
    static Dictionary fromEntries(std::vector<Entry> entries);

    const_iterator begin() const;
    const_iterator end() const;
    iterator begin();
    iterator end();

    friend bool operator==(const Dictionary& a, const Dictionary& b);

private:
    std::vector<Entry> entries_;
};

class Value {
public:
    // Date, Data, Array and Dictionary are named DateTime, Bytes, List and Dict here
    // so the enumerators do not shadow the types of the same names.
    enum class Type { Null, Bool, Int, UInt, Float, Double, String, DateTime, Bytes, List, Dict };

    Value() noexcept = default;
    Value(std::nullptr_t) noexcept {}
    Value(bool b) noexcept : v_(b) {}
    template <typename T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
    Value(T n) noexcept {
        if constexpr (std::is_signed_v<T>) v_ = static_cast<std::int64_t>(n);
        else v_ = static_cast<std::uint64_t>(n);
    }
    Value(float f) noexcept : v_(f) {}
    Value(double d) noexcept : v_(d) {}
    Value(std::string s) noexcept : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(skelv::Date d) noexcept : v_(d) {}
    Value(skelv::Data d) noexcept : v_(std::move(d)) {}
    Value(skelv::Array a) noexcept : v_(std::move(a)) {}
    Value(skelv::Dictionary d) noexcept : v_(std::move(d)) {}

    Type type() const { return static_cast<Type>(v_.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isBool() const { return type() == Type::Bool; }
    bool isString() const { return type() == Type::String; }
    bool isArray() const { return type() == Type::List; }
    bool isDictionary() const { return type() == Type::Dict; }
    bool isDate() const { return type() == Type::DateTime; }
    bool isData() const { return type() == Type::Bytes; }
    /// Integer or real (not boolean).
    bool isNumber() const;
    bool isInteger() const { return type() == Type::Int || type() == Type::UInt; }
    bool isReal() const { return type() == Type::Float || type() == Type::Double; }

    /// Typed access: a pointer to the held alternative, or null.
    template <typename T> const T* getIf() const { return std::get_if<T>(&v_); }
    template <typename T> T* getIf() { return std::get_if<T>(&v_); }

    const std::string* string() const { return getIf<std::string>(); }
    const skelv::Array* array() const { return getIf<skelv::Array>(); }
    skelv::Array* array() { return getIf<skelv::Array>(); }
    const skelv::Dictionary* dictionary() const { return getIf<skelv::Dictionary>(); }
    skelv::Dictionary* dictionary() { return getIf<skelv::Dictionary>(); }

    /// Numeric views of any number or boolean (false/0 for other types), with
    /// the platform's conversions: reals truncate toward zero, out-of-range saturates.
    std::int64_t toInt64() const;
    double toDouble() const;
    bool toBool() const;
    /// The string, or empty for other types.
    std::string_view toStringView() const;

    /// Member of a dictionary value, or null when this is not a dictionary or
    /// has no such key.
    const Value* find(std::string_view key) const;

    friend bool operator==(const Value& a, const Value& b);

    /// Short type name for messages ("dictionary", "integer", ...).
    static const char* typeName(Type t);

private:
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, float, double, std::string,
                 skelv::Date, skelv::Data, skelv::Array, skelv::Dictionary>
        v_;
};

inline std::size_t Dictionary::size() const { return entries_.size(); }
inline bool Dictionary::empty() const { return entries_.empty(); }
inline void Dictionary::reserve(std::size_t n) { entries_.reserve(n); }
inline void Dictionary::clear() { entries_.clear(); }
inline Dictionary::const_iterator Dictionary::begin() const { return entries_.begin(); }
inline Dictionary::const_iterator Dictionary::end() const { return entries_.end(); }
inline Dictionary::iterator Dictionary::begin() { return entries_.begin(); }
inline Dictionary::iterator Dictionary::end() { return entries_.end(); }
inline Dictionary::Dictionary(const Dictionary&) = default;
inline Dictionary::Dictionary(Dictionary&&) noexcept = default;
inline Dictionary& Dictionary::operator=(const Dictionary&) = default;
inline Dictionary& Dictionary::operator=(Dictionary&&) noexcept = default;
inline Dictionary::~Dictionary() = default;

}  // namespace skelv
