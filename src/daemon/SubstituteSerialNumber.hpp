#pragma once
// A stand-in for the serial number on machines whose firmware does not give one
// (virtual machines, or DMI readable by root only). The server tells monitors
// apart by serial, so an empty one would merge all such machines into one.

#include <filesystem>
#include <string>

namespace skelv {

/// "LNX-" and the first 12 hex digits (upper case) of SHA-256 over a fixed salt
/// and the machine id found under root (etc/machine-id, else
/// var/lib/dbus/machine-id, else etc/hostname). Stable across reboots; the raw
/// machine id, which other software treats as a secret, is not disclosed.
/// Empty when none of the files holds a usable value.
std::string substituteSerialNumber(const std::filesystem::path& root = "/");

/// serial when it is not empty, else the substitute made under root (logged once).
std::string serialNumberOrSubstitute(const std::string& serial, const std::filesystem::path& root = "/");

}  // namespace skelv
