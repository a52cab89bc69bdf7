/*
 * Turns interface-type numbers and media words into display names, asks a NetworkSource for an
 * interface's media status, and flattens a NetworkInterface record into a Dictionary. A media
 * word's bits 5..7 (mask 0xE0) choose the network type. Its bits 0..4 (mask 0x1F) choose the
 * subtype within the table for that type. subtypeTable connects the two lookups. Each table is a
 * list of number–name pairs ending in a zero/null entry.
 */
#include "monitors/NetworkInterface.hpp"

#include <utility>

#include "monitors/DictionaryBuilder.hpp"
#include "monitors/NetworkSource.hpp"

namespace skelv {
namespace {

// A number and its display name; each table of these ends with {0, nullptr}.
struct Named {
    int value;
    const char* name;
};

// Each table ends with {0, nullptr}; walks stop there.
constexpr Named kMediaTypes[] = {
    {0x20, "Ethernet"}, {0x40, "Token ring"}, {0x60, "FDDI"}, {0x80, "IEEE802.11"}, {0, nullptr}};

// Keyed by the low five bits of the media word. For example, word 0x30 masks to type 0x20
// (Ethernet) and subtype 16, so its name is "1000baseT".
constexpr Named kEthernetSubtypes[] = {
    {3, "10baseT/UTP"}, {4, "10base2/BNC"}, {5, "10base5/AUI"}, {6, "100baseTX"},   {7, "100baseFX"},
    {8, "100baseT4"},   {9, "100baseVG"},   {10, "100baseT2"},  {11, "1000baseSX"}, {12, "10baseSTP"},
    {13, "10baseFL"},   {14, "1000baseLX"}, {15, "1000baseCX"}, {16, "1000baseT"},  {17, "HomePNA1"},
    {18, "10GbaseSR"},  {19, "10GbaseLR"},  {20, "10GbaseCX4"}, {21, "10GbaseT"},   {22, "2500baseT"},
    {23, "5000baseT"},  {0, nullptr}};
constexpr Named kTokenRingSubtypes[] = {
    {3, "DB9/4Mbit"}, {4, "DB9/16Mbit"}, {5, "UTP/4Mbit"}, {6, "UTP/16Mbit"}, {0, nullptr}};
constexpr Named kFddiSubtypes[] = {{3, "Single-mode"}, {4, "Multi-mode"}, {5, "UTP"}, {0, nullptr}};
// The entries are not in numeric order; lookup is a linear walk, so order does not change any
// result.
constexpr Named kIeee80211Subtypes[] = {{3, "FH1"}, {4, "FH2"},  {8, "DS1"},  {5, "DS2"},
                                        {6, "DS5"}, {7, "DS11"}, {9, "DS22"}, {0, nullptr}};

// The walk stops at the first entry whose value is 0 or whose name is null. A value of 0 is
// therefore never found and yields nullptr, which the callers turn into an "Unknown" name.
const char* lookup(const Named* table, int value) {
    for (; table->value != 0 && table->name != nullptr; ++table) {
        if (table->value == value) return table->name;
    }
    return nullptr;
}

// Mirrors the types in kMediaTypes; any other type has no table, so its subtype name falls back to
// "Unknown Media Subtype".
const Named* subtypeTable(int type) {
    switch (type) {
        case 0x20:
            return kEthernetSubtypes;
        case 0x40:
            return kTokenRingSubtypes;
        case 0x60:
            return kFddiSubtypes;
        case 0x80:
            return kIeee80211Subtypes;
        default:
            return nullptr;
    }
}

}  // namespace

// Only bits 5..7 count. For example, 0x83 masks to 0x80 and gives "IEEE802.11".
std::string mediaTypeName(std::int32_t active) {
    const char* name = lookup(kMediaTypes, active & 0xE0);
    return name ? name : "Unknown Media Type";
}

// Word 0x83 selects the 802.11 table, and its subtype 3 gives "FH1". Word 0x03 has type 0, which
// has no table, so it gives "Unknown Media Subtype".
std::string mediaSubtypeName(std::int32_t active) {
    const Named* table = subtypeTable(active & 0xE0);
    const char* name = table ? lookup(table, active & 0x1F) : nullptr;
    return name ? name : "Unknown Media Subtype";
}

// Unlisted numbers, such as 10 or any number from 58 to 134, fall through to "Unknown Interface".
std::string interfaceTypeToNSString(std::int32_t type) {
    switch (type) {
        case 1:
            return "Other Type";
        case 2:
            return "ARPANET 1822 IMP";
        case 3:
            return "HDH ARPANET IMP";
        case 4:
            return "X.25 to IMP";
        case 5:
            return "PDN X.25";
        case 6:
            return "Ethernet";
        case 7:
            return "CSMA CD";
        case 8:
            return "Token Bus";
        case 9:
            return "Token Ring";
        case 11:
            return "StarLAN";
        case 12:
            return "Proteon 10MBit ring";
        case 13:
            return "Proteon 80MBit ring";
        case 14:
            return "HyperChannel";
        case 15:
            return "FDDI";
        case 16:
            return "LAPB";
        case 17:
            return "SDLC";
        case 18:
            return "T1";
        case 19:
            return "CEPT1";
        case 20:
            return "ISDN";
        case 21:
            return "ISDN Primary";
        case 22:
            return "Proprietary PTP serial";
        case 23:
            return "PPP";
        case 24:
            return "Loopback";
        case 25:
            return "ISO over IP";
        case 26:
            return "3MB Ethernet";
        case 27:
            return "XNS over IP";
        case 28:
            return "IP over TTY (serial line)";
        case 29:
            return "Ultra Technologies";
        case 30:
            return "T3";
        case 31:
            return "SMDS";
        case 32:
            return "Frame Relay DTE";
        case 33:
            return "RS232";
        case 34:
            return "Parallel Port";
        case 35:
            return "ARCnet";
        case 36:
            return "ARCnet +";
        case 37:
            return "ATM cell";
        case 38:
            return "Multi-protocol Interconnect over X.25";
        case 39:
            return "SONET";
        case 40:
            return "X.25 PLE";
        case 41:
            return "ISO88022LLC";
        case 42:
            return "LocalTalk (AppleTalk)";
        case 43:
            return "SMDS Data Exchange Interface";
        case 44:
            return "Frame Relay DCE";
        case 45:
            return "V.35";
        case 46:
            return "High Speed Serial Interface";
        case 47:
            return "High Performance Parallel Interface";
        case 48:
            return "Modem";
        case 49:
            return "AAL5 over ATM";
        case 50:
            return "SONET PATH";
        case 51:
            return "SONET VT";
        case 52:
            return "SMDS Inter-Carrier Interface";
        case 53:
            return "Proprietary Virtual Interface";
        case 54:
            return "Proprietary Multiplexing Interface";
        case 55:
            return "Generic Tunnel Interface";
        case 56:
            return "IPv6-to-IPv4 TCP relay capturing interface";
        case 57:
            return "IPv6-to-IPv4 tunnel interface";
        case 135:
            return "Layer 2 Virtual LAN using 802.1Q";
        case 136:
            return "IEEE802.3ad Link Aggregate";
        case 144:
            return "FireWire (IEEE1394)";
        default:
            return "Unknown Interface";
    }
}

// substr leaves names of 16 bytes or fewer whole. active needs both the valid bit and the link
// bit: status 3 gives true, while status 2 (link bit without valid bit) gives false. When there is
// no answer, the record's earlier media fields stay as they were.
bool getMediaStatus(NetworkSource& source, const std::string& name, NetworkInterface& record) {
    // The query carries at most 16 bytes of name.
    auto status = source.mediaStatus(name.substr(0, 16));
    if (!status) return false;
    record.mediaType = status->active;
    record.active = (status->status & 1) && (status->status & 2);
    record.mediaTypeStr = mediaTypeName(status->active);
    record.mediaSubtype = mediaSubtypeName(status->active);
    return true;
}

// An absent optional string becomes "", so all 16 keys are always present; the builder reserves
// exactly that many. lastUpdate, lastMediaUpdate, interfaceType and mediaType are not exported.
Dictionary NetworkInterface::toDictionnary() const {
    return DictionaryBuilder(16)
        .add("interfaceName", Value(interfaceName.value_or("")))
        .add("interfaceType", Value(interfaceTypeDescription.value_or("")))
        .add("baudRate", Value(baudRate))
        .add("mtu", Value(mtu))
        .add("receivedPackets", Value(receivedPackets))
        .add("receivedBytes", Value(receivedBytes))
        .add("sentPackets", Value(sentPackets))
        .add("sentBytes", Value(sentBytes))
        .add("receivedDataRate", Value(receivedDataRate))
        .add("sentDataRate", Value(sentDataRate))
        .add("mediaTypeStr", Value(mediaTypeStr.value_or("")))
        .add("mediaSubtype", Value(mediaSubtype.value_or("")))
        .add("active", Value(active))
        .add("ipAddress", Value(ipAddress.value_or("")))
        .add("ipAddress6", Value(ipAddress6.value_or("")))
        .add("macAddress", Value(macAddress.value_or("")))
        .take();
}

}  // namespace skelv
