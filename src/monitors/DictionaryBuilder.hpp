#pragma once
// Builds a Dictionary by moving each value in: a braced initializer list
// copies its elements, nested arrays included, which the per-update payloads
// cannot afford.

#include <cstddef>
#include <string>
#include <utility>

#include "core/Value.hpp"

namespace skelv {

class DictionaryBuilder {
public:
    explicit DictionaryBuilder(std::size_t expected) { d_.reserve(expected); }
    /// Appends; keys of one payload are distinct by construction. Takes
    /// temporaries by reference: one move fewer per entry than by value.
    DictionaryBuilder& add(std::string&& key, Value&& value) {
        d_.appendUnique(std::move(key), std::move(value));
        return *this;
    }
    Dictionary take() { return std::move(d_); }

private:
    Dictionary d_;
};

/// {key: payload}, the one-entry result of a collector.
inline Dictionary entry(std::string key, Dictionary payload) {
    return DictionaryBuilder(1).add(std::move(key), Value(std::move(payload))).take();
}

}  // namespace skelv
