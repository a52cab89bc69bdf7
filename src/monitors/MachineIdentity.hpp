#pragma once
// The two facts that identify the computer: model identifier and serial number.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace skelv {

/// "hw.model", read afresh each time; "Unknown Model" when it cannot be read or is empty.
std::string machineModelIdentifier();

/// The serial number from the installed system source's bytes, or nothing.
std::optional<std::string> SystemSerialNumber();

/// The serial text made of a "serial-number" property: bytes up to the first
/// byte <= 0 (signed) form the tail, later positive bytes the head; head + tail.
std::string serialNumberFromBytes(std::span<const std::uint8_t> bytes);

}  // namespace skelv
