/*
 * Reads the machine's model identifier from the "hw.model" system value and rebuilds its serial
 * number from bytes supplied by the installed system source. The serial text is decoded by
 * serialNumberFromBytes, which SystemSerialNumber calls; a missing source or missing bytes gives
 * nothing.
 */
#include "monitors/MachineIdentity.hpp"

#include "monitors/RvSysCtl.hpp"
#include "monitors/SystemSource.hpp"

namespace skelv {

std::string machineModelIdentifier() {
    std::optional<std::string> model;
    if (!RvSysCtl_Read_NSString("hw.model", &model) || !model || model->empty()) return "Unknown Model";
    return *model;
}

std::string serialNumberFromBytes(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kMax = 255;
    std::string first;
    std::string second;
    bool inSecond = false;
    // Each byte is read as signed, so bytes from 0x80 up end the first part just as zero does. For
    // example, bytes 'A','B',0,'C','D' give first "AB" and second "CD", so the result is "CDAB".
    // Each part keeps at most 255 characters.
    for (std::uint8_t b : bytes) {
        const auto s = static_cast<std::int8_t>(b);
        if (!inSecond) {
            if (s <= 0 || first.size() >= kMax) {
                inSecond = true;  // this byte is dropped
                continue;
            }
            first.push_back(static_cast<char>(b));
        } else if (s > 0 && second.size() < kMax) {
            second.push_back(static_cast<char>(b));
        }
    }
    return second + first;
}

std::optional<std::string> SystemSerialNumber() {
    auto source = systemSource();
    if (!source) return std::nullopt;
    auto bytes = source->serialNumberBytes();
    if (!bytes) return std::nullopt;
    return serialNumberFromBytes(*bytes);
}

}  // namespace skelv
