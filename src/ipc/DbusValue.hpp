#pragma once
// Value <-> D-Bus mapping: boolean b, signed integer x, unsigned t, real d,
// string s, dictionary a{sv}, array av, data ay, date d (Unix seconds).
// On input every integer type is a number and object paths and signatures
// are strings; a null value has no D-Bus form and is left out.

#include <sdbus-c++/sdbus-c++.h>

#include <optional>

#include "core/Value.hpp"

namespace skelv {

/// A dictionary that travels as a{sv}, keeping its order in both directions.
struct DbusDictionary {
    Dictionary value;
};

/// An array that travels as av.
struct DbusArray {
    Array value;
};

sdbus::Variant toVariant(const Value& value);
/// Null when the variant holds a type this system does not use (file descriptors, structs).
Value fromVariant(const sdbus::Variant& variant);

sdbus::Message& operator<<(sdbus::Message& msg, const DbusDictionary& dict);
sdbus::Message& operator>>(sdbus::Message& msg, DbusDictionary& dict);
sdbus::Message& operator<<(sdbus::Message& msg, const DbusArray& array);
sdbus::Message& operator>>(sdbus::Message& msg, DbusArray& array);

}  // namespace skelv

namespace sdbus {

template <>
struct signature_of<skelv::DbusDictionary> {
    static constexpr bool is_valid = true;
    static const std::string str() { return "a{sv}"; }
};

template <>
struct signature_of<skelv::DbusArray> {
    static constexpr bool is_valid = true;
    static const std::string str() { return "av"; }
};

}  // namespace sdbus
