#pragma once
// The record kept per interface across updates, its dictionary form, and the
// naming tables for interface types and media.

#include <cstdint>
#include <optional>
#include <string>

#include "core/Value.hpp"

namespace skelv {

class NetworkSource;

class NetworkInterface {
public:
    std::optional<std::string> interfaceName;
    std::int64_t interfaceType = 0;
    std::optional<std::string> interfaceTypeDescription;
    std::uint64_t baudRate = 0;
    std::uint64_t mtu = 0;
    std::uint64_t receivedPackets = 0;
    std::uint64_t receivedBytes = 0;
    std::uint64_t sentPackets = 0;
    std::uint64_t sentBytes = 0;
    double lastUpdate = 0;
    /// Wall-clock seconds of the last media query.
    double lastMediaUpdate = 0;
    double receivedDataRate = 0;
    double sentDataRate = 0;
    std::int32_t mediaType = 0;
    std::optional<std::string> mediaTypeStr;
    std::optional<std::string> mediaSubtype;
    bool active = false;
    std::optional<std::string> ipAddress;
    std::optional<std::string> ipAddress6;
    std::optional<std::string> macAddress;

    Dictionary toDictionnary() const;
};

/// Name of an interface-MIB type number; "Unknown Interface" when not listed.
std::string interfaceTypeToNSString(std::int32_t type);

/// Network type name of a media word (bits 5..7).
std::string mediaTypeName(std::int32_t active);
/// Subtype name of a media word within its network type (bits 0..4).
std::string mediaSubtypeName(std::int32_t active);

/// Asks source for the interface's medium; on an answer sets mediaType,
/// mediaTypeStr, mediaSubtype and active and returns true; otherwise leaves
/// the record as it was and returns false.
bool getMediaStatus(NetworkSource& source, const std::string& name, NetworkInterface& record);

}  // namespace skelv
