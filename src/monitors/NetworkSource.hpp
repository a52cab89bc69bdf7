#pragma once
// What the network collector asks of the platform: per-index interface data,
// the interface address list, the media query and the wall clock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/Value.hpp"

namespace skelv {

struct InterfaceData {
    std::string name;       // raw bytes of the interface name
    std::uint8_t type = 0;  // interface-MIB type number
    std::uint32_t mtu = 0;
    std::uint64_t baudrate = 0;
    std::uint64_t ipackets = 0;
    std::uint64_t opackets = 0;
    std::uint64_t ibytes = 0;
    std::uint64_t obytes = 0;
};

enum class InterfaceLookup { Found, NoEntry, Error };

enum class AddressFamily { Inet, Inet6, Link };

struct InterfaceAddress {
    std::string name;
    AddressFamily family = AddressFamily::Inet;
    Data bytes;  // 4 (IPv4), 16 (IPv6) or the link-level address (any length)
};

/// The media query's answer: the active media word and the status word
/// (bit 0 status valid, bit 1 link active).
struct MediaStatus {
    std::int32_t active = 0;
    std::int32_t status = 0;
};

class NetworkSource {
public:
    virtual ~NetworkSource() = default;

    /// Called once at the start of every update, before any lookup.
    virtual void beginUpdate() {}

    /// The number of interface indexes to ask for, when beginUpdate learnt it
    /// (saving a second look at the system's interface list); a negative
    /// number when it could not be read; nothing to ask the system instead.
    virtual std::optional<std::int32_t> interfaceCount() { return std::nullopt; }

    /// Interface data of index; NoEntry for an index that does not exist
    /// (skipped silently), Error with a reason for other failures.
    virtual InterfaceLookup interfaceData(std::uint32_t index, InterfaceData& data, std::string& error) = 0;

    /// All addresses of all interfaces, in the system's order; false when the
    /// list cannot be read.
    virtual bool addresses(std::vector<InterfaceAddress>& list) = 0;

    /// The media status of a named interface, or nothing for interfaces that
    /// have no medium (loopback, tunnels) or when the query fails.
    virtual std::optional<MediaStatus> mediaStatus(const std::string& name) = 0;

    /// Wall-clock seconds since 1970 with microsecond resolution.
    virtual double now() = 0;
};

}  // namespace skelv
