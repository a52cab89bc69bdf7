#pragma once
// Interface data for the network collector: the interfaces and their fixed
// facts from /sys/class/net, the 64-bit counters of all of them from one read
// of /proc/net/dev (else each one's sysfs statistics), the MTU, carrier and
// speed refreshed with the media status; addresses from getifaddrs (the MAC
// from the packet family); the media word synthesised from ethtool link
// settings (or the sysfs speed under a fixture root).
//
// Media word: wireless interfaces answer 0x80 (IEEE802.11) with subtype 0;
// other interfaces with an Ethernet hardware type answer 0x20 (Ethernet) with
// the subtype of ethernetMediaWord; every other hardware type (loopback,
// tunnels, PPP, ...) has no medium and gives no answer. Status: valid, and
// active while the carrier is up.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "monitors/NetworkSource.hpp"
#include "platform/linux/KeptFile.hpp"

namespace skelv::platform {

enum class LinkKind { Plain, Wireless, Bond, Bridge, Vlan };

/// Interface-MIB type number for a kernel hardware type (ARPHRD_*) and link kind.
std::uint8_t interfaceMIBType(int arphrd, LinkKind kind);

/// Media word for an Ethernet link of speedMbps (<= 0 unknown) on an ethtool
/// port (PORT_TP, PORT_FIBRE, PORT_DA, ...).
std::int32_t ethernetMediaWord(long long speedMbps, int port);

/// Calls row(name, {rx bytes, rx packets, tx bytes, tx packets}) for each
/// interface line of /proc/net/dev text; false when there is none.
bool parseProcNetDev(const std::string& text,
                     const std::function<void(std::string_view, const std::uint64_t*)>& row);

/// Addresses of every interface, in the system's order; false on failure.
using AddressLister = std::function<bool(std::vector<InterfaceAddress>&)>;
/// getifaddrs(3) as an address lister.
bool listAddressesWithGetifaddrs(std::vector<InterfaceAddress>& list);

class LinuxNetworkSource : public NetworkSource {
public:
    /// Under root "/" addresses come from getifaddrs and media from ethtool;
    /// under another root there are no addresses unless a lister is given.
    explicit LinuxNetworkSource(std::string root = "/", AddressLister addresses = nullptr,
                                std::function<double()> clock = nullptr);
    ~LinuxNetworkSource() override;

    void beginUpdate() override;
    /// The highest index among the interfaces of the last beginUpdate.
    std::optional<std::int32_t> interfaceCount() override { return highestIndex_; }
    InterfaceLookup interfaceData(std::uint32_t index, InterfaceData& data, std::string& error) override;
    bool addresses(std::vector<InterfaceAddress>& list) override;
    std::optional<MediaStatus> mediaStatus(const std::string& name) override;
    double now() override;

private:
    struct Link;
    Link* byName(const std::string& name);
    bool ethtoolSettings(Link& link, long long& speed, int& port);

    std::string root_;
    std::string netDir_;
    bool live_;
    AddressLister lister_;
    std::function<double()> clock_;
    std::vector<std::unique_ptr<Link>> links_;
    std::vector<Link*> byIndex_;  // by ifindex, as of the last beginUpdate
    std::int32_t highestIndex_ = -1;
    int ioctlSocket_ = -1;
    KeptFile procNetDev_;
    KeptDirectory netDirectory_;
    std::vector<KeptDirectory::Entry> entries_;
    std::string scratch_;
};

}  // namespace skelv::platform
