#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace skelv {

/// The same byte-array type as core/Value.hpp's Data.
using Data = std::vector<std::uint8_t>;

/// A complete data message: UTF-8 text (already validated) or binary bytes.
struct SkelvWebSocketMessage {
    bool isText = false;
    Data data;

    std::string text() const { return std::string(data.begin(), data.end()); }
    static SkelvWebSocketMessage makeText(std::string_view text) {
        return {true, Data(text.begin(), text.end())};
    }
    static SkelvWebSocketMessage makeBinary(Data bytes) { return {false, std::move(bytes)}; }
};

}  // namespace skelv
