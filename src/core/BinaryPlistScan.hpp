#pragma once
// Structural check of a binary property list before libplist parses it. libplist expands
// every reference into its own node, so a few kilobytes of shared references can ask it for
// billions of nodes; this scan measures the expanded size first, without building anything.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace skelv {

struct BinaryPlistScan {
    /// What libplist cannot tell us about the scalar elements of the top dictionary's
    /// "$objects" array: the integer and real widths. Empty when there is no such array.
    enum class Width : std::uint8_t { Other, Int16Bytes, Real4Bytes };
    std::vector<Width> objectWidths;

    /// Checks bytes; on failure returns false with a one-line reason in error.
    bool run(std::span<const std::uint8_t> bytes, unsigned maxDepth, std::uint64_t maxNodes,
             std::uint64_t maxPayloadBytes, std::string& error);
};

}  // namespace skelv
