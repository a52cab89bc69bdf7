// Stand-in for the keyed-archive codec until it lands: values are kept in a table
// and the "archive" is their index behind a magic prefix.
#include <cstring>
#include <vector>

#include "core/KeyedArchive.hpp"

namespace skelv {
namespace {
std::vector<Value>& table() {
    static std::vector<Value> t;
    return t;
}
constexpr char kMagic[] = "bplist00STUB";
}  // namespace

Data encodeKeyedArchive(const Value& root) {
    table().push_back(root);
    Data d(kMagic, kMagic + sizeof kMagic - 1);
    std::size_t index = table().size() - 1;
    for (int i = 0; i < 8; ++i) d.push_back(static_cast<std::uint8_t>(index >> (8 * i)));
    return d;
}

std::optional<Value> decodeKeyedArchive(std::span<const std::uint8_t> bytes, std::string* error,
                                        const DecodeLimits& limits) {
    auto fail = [&](const char* why) -> std::optional<Value> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (bytes.size() > limits.maxInputBytes) return fail("too large");
    if (bytes.size() != sizeof kMagic - 1 + 8 || std::memcmp(bytes.data(), kMagic, sizeof kMagic - 1) != 0)
        return fail("not an archive");
    std::size_t index = 0;
    for (int i = 0; i < 8; ++i) index |= static_cast<std::size_t>(bytes[sizeof kMagic - 1 + i]) << (8 * i);
    if (index >= table().size()) return fail("bad index");
    return table()[index];
}

}  // namespace skelv
