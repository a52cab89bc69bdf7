// Decoder of network input: every byte string must end in a value or an error. A decoded
// value must also survive a trip through the writer and back unchanged.

#include <cstdint>
#include <cstdlib>

#include "core/KeyedArchive.hpp"
#include "core/TypedJson.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    skelv::DecodeLimits limits;
    // Smaller expansion bounds keep runs fast; the checks are the same as with the defaults.
    limits.maxNodes = 100000;
    limits.maxPayloadBytes = 4u << 20;
    std::string error;
    auto value = skelv::decodeKeyedArchive({data, size}, &error, limits);
    if (!value) {
        if (error.empty()) std::abort();
        return 0;
    }
    const skelv::Data again = skelv::encodeKeyedArchive(*value);
    skelv::DecodeLimits generous;
    generous.maxNodes = 1u << 22;
    auto back = skelv::decodeKeyedArchive(again, &error, generous);
    // NaN breaks equality, so compare through the typed-JSON text.
    if (!back || skelv::toTypedJson(*back) != skelv::toTypedJson(*value)) std::abort();
    return 0;
}
