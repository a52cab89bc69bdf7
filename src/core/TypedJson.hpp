#pragma once
// Typed JSON: a JSON text for any Value, used by the command-line tools.
//   objects, arrays, strings, booleans and null as they are;
//   a number without fraction or exponent is an integer (unsigned when it only fits
//   uint64), any other number a 64-bit real; NaN, Infinity and -Infinity are accepted;
//   {"$date": seconds since 2001-01-01 UTC} is a date; {"$data": "<base64>"} raw data.
//   Only keys written literally are typed: a one-entry dictionary whose key really is
//   "$date" or "$data" is written with the key escaped ("\u0024date").

#include <optional>
#include <string>
#include <string_view>

#include "core/Value.hpp"

namespace skelv {

struct TypedJsonOptions {
    bool pretty = false;  ///< two-space indentation, one member per line
};

/// Writes v as typed JSON. Reals are written so they read back to the same double (a float
/// is written as its exact double value); invalid UTF-8 in strings becomes U+FFFD.
std::string toTypedJson(const Value& v, const TypedJsonOptions& options = {});

/// Parses one typed-JSON document. On failure returns nothing and sets error (when given)
/// to "line:column: what is wrong".
std::optional<Value> parseTypedJson(std::string_view text, std::string* error = nullptr);

/// Standard base64 with padding.
std::string base64Encode(const Data& data);
/// Accepts standard base64 with or without padding; nothing on any other character.
std::optional<Data> base64Decode(std::string_view text);

}  // namespace skelv
