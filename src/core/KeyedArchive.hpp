#pragma once
// Keyed archives: the object-graph format every server message travels in, stored as a
// binary property list ("bplist00") with $archiver/$version/$top/$objects.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/Value.hpp"

namespace skelv {

/// Bounds on what one decode may read and build. The decoder reads network input, so each
/// limit turns a hostile or broken message into an error instead of unbounded work.
struct DecodeLimits {
    /// Largest accepted archive, in bytes.
    std::size_t maxInputBytes = 16u << 20;
    /// Deepest nesting of dictionaries and arrays in the decoded value.
    unsigned maxDepth = 256;
    /// Values produced in total; an object referenced from several places counts each time,
    /// so shared sub-graphs cannot blow up into an exponential tree.
    std::size_t maxNodes = 2u << 20;
    /// String and data bytes produced in total, counted the same way.
    std::size_t maxPayloadBytes = 64u << 20;
};

/// Encodes root (usually a Dictionary) as a keyed archive. Equal strings are stored once;
/// a null becomes an NSNull object.
Data encodeKeyedArchive(const Value& root);

/// Decodes a keyed archive. On failure returns nothing and, when error is given, sets it
/// to one line saying what is wrong.
std::optional<Value> decodeKeyedArchive(std::span<const std::uint8_t> bytes, std::string* error = nullptr,
                                        const DecodeLimits& limits = {});

}  // namespace skelv
