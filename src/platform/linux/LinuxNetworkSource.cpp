/*
 * Supplies the network collector with per-interface data from sysfs, /proc/net/dev, getifaddrs and
 * ethtool. beginUpdate must run before interfaceData in each update. It rescans the sysfs net
 * directory and keeps one Link per interface, matched by name and inode, so fixed facts and open
 * counter files survive between updates. It also rebuilds the index table and loads every
 * interface's counters from a single read of /proc/net/dev. interfaceData looks a Link up by
 * index, falling back to the per-interface statistics files. mediaStatus, called by name,
 * refreshes MTU, carrier and speed. With a root other than "/", no socket is opened and addresses
 * are listed only through a lister passed in.
 */
#include "platform/linux/LinuxNetworkSource.hpp"

#include <dirent.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace skelv::platform {

// Name plus directory-entry inode identify an interface across updates. An entry with a new inode
// gets a new Link whose facts are read again.
struct LinuxNetworkSource::Link {
    std::string name;
    unsigned long ino = 0;
    int ifindex = 0;
    int arphrd = 0;
    LinkKind kind = LinkKind::Plain;
    KeptFile rxBytes, txBytes, rxPackets, txPackets, mtu, carrier, speed;
    // Bits per second: the sysfs or ethtool speed in Mb/s times 1000000, or 0 when the speed is
    // unknown.
    std::uint64_t baud = 0;
    // Stays -1 when the mtu file cannot be read, and interfaceData then reports an MTU of 0.
    long long mtuValue = -1;
    // ethtool: the mask words the kernel asked for (0 until the first handshake),
    // and whether the driver answers no link query at all (fixed for the device's life).
    std::int8_t maskWords = 0;
    bool noEthtool = false;
    // This update's counters from /proc/net/dev, when it listed the interface.
    bool haveCounters = false;
    std::uint64_t counters[4] = {};  // rx bytes, rx packets, tx bytes, tx packets
    bool seen = false;
};

// Lines without a colon and header lines containing '|' are skipped. The name is the text before
// the colon with leading spaces removed. Up to 16 decimal columns are read. Rows with fewer than
// 10 are dropped, because the transmit byte and packet counts are the 9th and 10th columns. The
// return value says whether any row reached the callback.
bool parseProcNetDev(const std::string& text,
                     const std::function<void(std::string_view, const std::uint64_t*)>& row) {
    std::size_t pos = 0;
    bool any = false;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        const std::string_view line(text.data() + pos, eol - pos);
        pos = eol + 1;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || line.find('|') != std::string_view::npos) continue;
        std::size_t b = 0;
        while (b < colon && line[b] == ' ') ++b;
        const std::string_view name = line.substr(b, colon - b);
        std::uint64_t f[16] = {};
        const char* p = line.data() + colon + 1;
        const char* end = line.data() + line.size();
        int k = 0;
        for (; k < 16; ++k) {
            while (p < end && *p == ' ') ++p;
            if (p >= end || *p < '0' || *p > '9') break;
            std::uint64_t v = 0;
            while (p < end && *p >= '0' && *p <= '9') v = v * 10 + static_cast<std::uint64_t>(*p++ - '0');
            f[k] = v;
        }
        if (k < 10) continue;
        // Columns 0, 1, 8 and 9 are picked out in the order Link::counters expects.
        const std::uint64_t counters[4] = {f[0], f[1], f[8], f[9]};
        row(name, counters);
        any = true;
    }
    return any;
}

// Any kind other than Plain returns before the hardware type is consulted, so a bond whose type is
// ARPHRD_ETHER still gets 136. Plain links are mapped from their ARPHRD type alone.
std::uint8_t interfaceMIBType(int arphrd, LinkKind kind) {
    switch (kind) {
        case LinkKind::Bond:
            return 136;  // IEEE802.3ad Link Aggregate
        case LinkKind::Vlan:
            return 135;  // Layer 2 Virtual LAN using 802.1Q
        case LinkKind::Bridge:
            return 209;  // bridge
        case LinkKind::Wireless:
            return 6;  // Wi-Fi presents itself as Ethernet
        case LinkKind::Plain:
            break;
    }
    switch (arphrd) {
        case ARPHRD_ETHER:
            return 6;
        case ARPHRD_EETHER:
            return 26;
        case ARPHRD_PRONET:
            return 12;
        case ARPHRD_IEEE802:
        case ARPHRD_IEEE802_TR:
            return 9;
        case ARPHRD_ARCNET:
            return 35;
        case ARPHRD_DLCI:
        case ARPHRD_FRAD:
            return 32;
        case ARPHRD_ATM:
            return 37;
        case ARPHRD_IEEE1394:
            return 144;
        case ARPHRD_SLIP:
        case ARPHRD_CSLIP:
        case ARPHRD_SLIP6:
        case ARPHRD_CSLIP6:
            return 28;
        case ARPHRD_X25:
            return 5;
        case ARPHRD_PPP:
            return 23;
        case ARPHRD_HDLC:
            return 22;
        case ARPHRD_LAPB:
            return 16;
        case ARPHRD_TUNNEL:
        case ARPHRD_TUNNEL6:
        case ARPHRD_IPGRE:
        case 823:  // ip6gre
            return 55;
        case ARPHRD_LOOPBACK:
            return 24;
        case ARPHRD_LOCALTLK:
            return 42;
        case ARPHRD_FDDI:
            return 15;
        case ARPHRD_SIT:
            return 57;
        case ARPHRD_HIPPI:
            return 47;
        case ARPHRD_IEEE80211:
        case ARPHRD_IEEE80211_PRISM:
        case ARPHRD_IEEE80211_RADIOTAP:
            return 6;
        default:
            return 1;  // Other Type (tun, WireGuard, ...)
    }
}

// A port or speed not listed leaves subtype 0, and so does an unknown speed of -1, so the word is
// then just 0x20. Twisted pair at 1000 gives 0x20 | 16 = 0x30.
std::int32_t ethernetMediaWord(long long speed, int port) {
    int subtype = 0;
    switch (port) {
        case PORT_FIBRE:
            subtype = speed == 100 ? 7 : speed == 1000 ? 11 : speed == 10000 ? 18 : 0;
            break;
        case PORT_DA:
            subtype = speed == 1000 ? 15 : speed == 10000 ? 20 : 0;
            break;
        case PORT_BNC:
            subtype = speed == 10 ? 4 : 0;
            break;
        case PORT_AUI:
            subtype = speed == 10 ? 5 : 0;
            break;
        case PORT_TP:
        case PORT_MII:
            switch (speed) {
                case 10:
                    subtype = 3;
                    break;
                case 100:
                    subtype = 6;
                    break;
                case 1000:
                    subtype = 16;
                    break;
                case 2500:
                    subtype = 22;
                    break;
                case 5000:
                    subtype = 23;
                    break;
                case 10000:
                    subtype = 21;
                    break;
                default:
                    break;
            }
            break;
        default:
            break;
    }
    return 0x20 | subtype;
}

// Returns false only when getifaddrs itself fails. Entries without an address, and families other
// than IPv4, IPv6 and packet, are skipped. Addresses are copied into local structs before the list
// is freed, and link-layer addresses are cut to at most 8 bytes.
bool listAddressesWithGetifaddrs(std::vector<InterfaceAddress>& list) {
    ifaddrs* head = nullptr;
    if (::getifaddrs(&head) != 0) return false;
    for (ifaddrs* a = head; a; a = a->ifa_next) {
        if (!a->ifa_addr || !a->ifa_name) continue;
        InterfaceAddress entry;
        entry.name = a->ifa_name;
        switch (a->ifa_addr->sa_family) {
            case AF_INET: {
                sockaddr_in sin;
                std::memcpy(&sin, a->ifa_addr, sizeof sin);
                const auto* b = reinterpret_cast<const std::uint8_t*>(&sin.sin_addr);
                entry.family = AddressFamily::Inet;
                entry.bytes.assign(b, b + 4);
                break;
            }
            case AF_INET6: {
                sockaddr_in6 sin6;
                std::memcpy(&sin6, a->ifa_addr, sizeof sin6);
                const auto* b = reinterpret_cast<const std::uint8_t*>(&sin6.sin6_addr);
                entry.family = AddressFamily::Inet6;
                entry.bytes.assign(b, b + 16);
                break;
            }
            case AF_PACKET: {
                sockaddr_ll sll;
                std::memcpy(&sll, a->ifa_addr, sizeof sll);
                entry.family = AddressFamily::Link;
                entry.bytes.assign(sll.sll_addr, sll.sll_addr + std::min<std::size_t>(sll.sll_halen, 8));
                break;
            }
            default:
                continue;
        }
        list.push_back(std::move(entry));
    }
    ::freeifaddrs(head);
    return true;
}

LinuxNetworkSource::LinuxNetworkSource(std::string root, AddressLister addresses,
                                       std::function<double()> clock)
    : root_(std::move(root)),
      netDir_(underRoot(root_, "/sys/class/net")),
      live_(root_.empty() || root_ == "/"),
      lister_(std::move(addresses)),
      clock_(std::move(clock)),
      procNetDev_(underRoot(root_, "/proc/net/dev")),
      netDirectory_(netDir_) {
    // live_ is true only for an empty root or "/". Only then is getifaddrs installed as the
    // default lister and an ioctl socket opened. A failed socket() gives -1, which ethtoolSettings
    // and the destructor treat as no socket.
    if (!lister_ && live_) lister_ = listAddressesWithGetifaddrs;
    if (live_) ioctlSocket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

LinuxNetworkSource::~LinuxNetworkSource() {
    if (ioctlSocket_ >= 0) ::close(ioctlSocket_);
}

void LinuxNetworkSource::beginUpdate() {
    byIndex_.clear();
    // If the directory cannot be listed, every link is dropped and byIndex_ stays empty, so each
    // following lookup returns NoEntry.
    if (!netDirectory_.list(entries_)) {
        links_.clear();
        highestIndex_ = -1;
        return;
    }
    // Links still unseen after this listing are erased below.
    for (auto& l : links_) l->seen = false;
    for (std::size_t k = 0; k < entries_.size(); ++k) {
        const std::string& name = entries_[k].name;
        const auto ino = entries_[k].ino;
        const auto same = [&](const auto& l) { return l->name == name && l->ino == ino; };
        // The directory lists in the same order every time: the link at the
        // entry's position is the likely one.
        if (k < links_.size() && same(links_[k])) {
            links_[k]->seen = true;
            continue;
        }
        auto it = std::find_if(links_.begin(), links_.end(), same);
        if (it != links_.end()) {
            (*it)->seen = true;
            continue;
        }
        // A new interface (or one re-created under the same name): its fixed
        // facts are read once and its counters kept open.
        const std::string dir = netDir_ + "/" + name;
        long long ifindex = 0;
        long long type = 0;
        // An entry whose ifindex or type cannot be read gets no Link, so it is tried again on the
        // next update.
        if (!readInt64(dir + "/ifindex", ifindex) || !readInt64(dir + "/type", type)) continue;
        auto link = std::make_unique<Link>();
        link->name = name;
        link->ino = ino;
        link->ifindex = static_cast<int>(ifindex);
        link->arphrd = static_cast<int>(type);
        // Wireless is tested first, then bond, bridge and VLAN, so the first kind that matches is
        // the one kept.
        if (exists(dir + "/wireless") || exists(dir + "/phy80211") || type == ARPHRD_IEEE80211 ||
            type == ARPHRD_IEEE80211_PRISM || type == ARPHRD_IEEE80211_RADIOTAP)
            link->kind = LinkKind::Wireless;
        else if (exists(dir + "/bonding"))
            link->kind = LinkKind::Bond;
        else if (exists(dir + "/bridge"))
            link->kind = LinkKind::Bridge;
        else if (readTrimmed(dir + "/uevent").find("DEVTYPE=vlan") != std::string::npos)
            link->kind = LinkKind::Vlan;
        link->rxBytes = KeptFile(dir + "/statistics/rx_bytes");
        link->txBytes = KeptFile(dir + "/statistics/tx_bytes");
        link->rxPackets = KeptFile(dir + "/statistics/rx_packets");
        link->txPackets = KeptFile(dir + "/statistics/tx_packets");
        link->mtu = KeptFile(dir + "/mtu");
        if (!link->mtu.readInt64(link->mtuValue)) link->mtuValue = -1;
        link->carrier = KeptFile(dir + "/carrier");
        link->speed = KeptFile(dir + "/speed");
        long long speed = 0;
        // A speed file reading 1000 gives baud 1000000000. An unreadable file, or a value of 0 or
        // -1, leaves baud at 0.
        if (link->speed.readInt64(speed) && speed > 0)
            link->baud = static_cast<std::uint64_t>(speed) * 1000000;
        link->seen = true;
        links_.push_back(std::move(link));
    }
    std::erase_if(links_, [](const auto& l) { return !l->seen; });

    // Indexes 1, 2 and 5 give a table of six slots, with slots 0, 3 and 4 null. A highest index
    // above 4096 leaves byIndex_ empty, which tells interfaceData to search instead.
    highestIndex_ = 0;
    for (auto& l : links_) highestIndex_ = std::max(highestIndex_, l->ifindex);
    // A table by index, unless the indexes are too sparse for one (interfaceData then searches).
    if (highestIndex_ <= 4096) {
        byIndex_.assign(static_cast<std::size_t>(highestIndex_) + 1, nullptr);
        // The first in directory order answers for an index, as a search would find it.
        for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
            if ((*it)->ifindex >= 0) byIndex_[static_cast<std::size_t>((*it)->ifindex)] = it->get();
        }
    }

    // One read of /proc/net/dev gives every interface's counters; the
    // per-interface statistics files are the fallback.
    for (auto& l : links_) l->haveCounters = false;
    if (procNetDev_.read(scratch_)) {
        std::size_t next = 0;  // both lists keep their order between updates
        // The search starts just after the previous match and wraps around, so when both lists
        // share an order each row matches on its first comparison. Rows with no sysfs link are
        // ignored, and with no links the loop body never runs.
        parseProcNetDev(scratch_, [this, &next](std::string_view name, const std::uint64_t* c) {
            for (std::size_t n = 0; n < links_.size(); ++n) {
                const std::size_t k = (next + n) % links_.size();
                Link& l = *links_[k];
                if (l.name == name) {
                    std::copy(c, c + 4, l.counters);
                    l.haveCounters = true;
                    next = k + 1;
                    break;
                }
            }
        });
    }
}

LinuxNetworkSource::Link* LinuxNetworkSource::byName(const std::string& name) {
    for (auto& l : links_) {
        if (l->name == name) return l.get();
    }
    return nullptr;
}

InterfaceLookup LinuxNetworkSource::interfaceData(std::uint32_t index, InterfaceData& data,
                                                  std::string& error) {
    Link* found = nullptr;
    if (!byIndex_.empty()) {
        // With a table, an index past its end or an empty slot gives NoEntry. Without a table, the
        // links are searched by ifindex.
        if (index < byIndex_.size()) found = byIndex_[index];
    } else {
        auto it = std::find_if(links_.begin(), links_.end(),
                               [&](const auto& l) { return l->ifindex == static_cast<int>(index); });
        if (it != links_.end()) found = it->get();
    }
    if (!found) return InterfaceLookup::NoEntry;
    Link& l = *found;
    // Interfaces missing from this update's /proc/net/dev read are filled from the kept
    // per-interface statistics files.
    if (!l.haveCounters) {
        long long rxb = 0, txb = 0, rxp = 0, txp = 0;
        if (!l.rxBytes.readInt64(rxb) || !l.txBytes.readInt64(txb) || !l.rxPackets.readInt64(rxp) ||
            !l.txPackets.readInt64(txp)) {
            // Gone between the directory read and now: as if it never answered.
            if (!exists(netDir_ + "/" + l.name)) return InterfaceLookup::NoEntry;
            // Uses errno as the failed read left it, or EIO when errno is 0.
            error = l.name + ": " + std::strerror(errno ? errno : EIO);
            return InterfaceLookup::Error;
        }
        l.counters[0] = static_cast<std::uint64_t>(rxb);
        l.counters[1] = static_cast<std::uint64_t>(rxp);
        l.counters[2] = static_cast<std::uint64_t>(txb);
        l.counters[3] = static_cast<std::uint64_t>(txp);
    }
    data.name = l.name;
    data.type = interfaceMIBType(l.arphrd, l.kind);
    data.mtu = l.mtuValue > 0 ? static_cast<std::uint32_t>(l.mtuValue) : 0;
    data.baudrate = l.baud;
    data.ibytes = l.counters[0];
    data.ipackets = l.counters[1];
    data.obytes = l.counters[2];
    data.opackets = l.counters[3];
    return InterfaceLookup::Found;
}

bool LinuxNetworkSource::addresses(std::vector<InterfaceAddress>& list) {
    // With no lister (a non-live root and none passed in), the call succeeds and adds no
    // addresses.
    if (!lister_) return true;
    return lister_(list);
}

// Fills in speed in Mb/s (-1 when unknown) and port, trying ETHTOOL_GLINKSETTINGS first and
// ETHTOOL_GSET after. Returns false without asking when there is no socket, the name does not fit
// ifr_name with its terminator, or the link is marked noEthtool.
bool LinuxNetworkSource::ethtoolSettings(Link& link, long long& speed, int& port) {
    const std::string& name = link.name;
    if (ioctlSocket_ < 0 || name.size() >= IFNAMSIZ || link.noEthtool) return false;
    // The settings are followed by three link-mode masks of up to 127 words each.
    alignas(ethtool_link_settings) std::uint32_t storage[sizeof(ethtool_link_settings) / 4 + 3 * 127] = {};
    auto* req = reinterpret_cast<ethtool_link_settings*>(storage);
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.c_str(), name.size());
    ifr.ifr_data = reinterpret_cast<char*>(storage);
    // Handshake: asked with the wrong number of mask words (none at first), the
    // kernel answers with the negated number it needs. The number learnt is
    // asked with directly next time.
    req->cmd = ETHTOOL_GLINKSETTINGS;
    req->link_mode_masks_nwords = link.maskWords;
    bool unsupported = false;
    int answered = ::ioctl(ioctlSocket_, SIOCETHTOOL, &ifr);
    // A successful reply with a negative count is the handshake answer, so the request is cleared
    // and sent again with the learnt count. A failed request resets maskWords, so the next call
    // starts a fresh handshake, and records whether the failure was EOPNOTSUPP.
    if (answered == 0 && req->link_mode_masks_nwords < 0) {
        link.maskWords = static_cast<std::int8_t>(-req->link_mode_masks_nwords);
        std::memset(storage, 0, sizeof storage);
        req->cmd = ETHTOOL_GLINKSETTINGS;
        req->link_mode_masks_nwords = link.maskWords;
        answered = ::ioctl(ioctlSocket_, SIOCETHTOOL, &ifr);
    } else if (answered != 0) {
        unsupported = errno == EOPNOTSUPP;
        link.maskWords = 0;
    }
    // A positive count means real settings came back, and SPEED_UNKNOWN is reported as -1.
    if (answered == 0 && req->link_mode_masks_nwords > 0) {
        speed =
            req->speed == static_cast<std::uint32_t>(SPEED_UNKNOWN) ? -1 : static_cast<long long>(req->speed);
        port = req->port;
        return true;
    }
    ethtool_cmd cmd{};
    cmd.cmd = ETHTOOL_GSET;
    ifr.ifr_data = reinterpret_cast<char*>(&cmd);
    if (::ioctl(ioctlSocket_, SIOCETHTOOL, &ifr) != 0) {
        // A driver without link queries answers neither; do not ask it again.
        link.noEthtool = unsupported && errno == EOPNOTSUPP;
        return false;
    }
    const std::uint32_t s = ethtool_cmd_speed(&cmd);
    speed = s == static_cast<std::uint32_t>(SPEED_UNKNOWN) ? -1 : static_cast<long long>(s);
    port = cmd.port;
    return true;
}

std::optional<MediaStatus> LinuxNetworkSource::mediaStatus(const std::string& name) {
    Link* l = byName(name);
    // Unknown names, and links that are neither ARPHRD_ETHER nor wireless, have no media status.
    if (!l) return std::nullopt;
    const bool wireless = l->kind == LinkKind::Wireless;
    if (l->arphrd != ARPHRD_ETHER && !wireless) return std::nullopt;
    // The MTU is refreshed with the media status rather than on every update.
    if (!l->mtu.readInt64(l->mtuValue)) l->mtuValue = -1;
    long long carrier = 0;
    if (!l->carrier.readInt64(carrier)) carrier = 0;  // unreadable while the link is down
    MediaStatus status;
    // status is 1, or 3 when carrier reads 1.
    status.status = 1 | (carrier == 1 ? 2 : 0);
    long long speed = -1;
    int port = PORT_TP;
    // On a non-live root, or when ethtool gives nothing, the sysfs speed file is read and a
    // twisted-pair port is assumed.
    if (!live_ || !ethtoolSettings(*l, speed, port)) {
        if (!l->speed.readInt64(speed)) speed = -1;
        port = PORT_TP;
    }
    // The refreshed speed also updates baud, which the next interfaceData call reports.
    l->baud = speed > 0 ? static_cast<std::uint64_t>(speed) * 1000000 : 0;
    // Wireless links get the fixed word 0x80 whatever their speed. Other links get the word built
    // from speed and port.
    status.active = wireless ? 0x80 : ethernetMediaWord(speed, port);
    return status;
}

double LinuxNetworkSource::now() {
    if (clock_) return clock_();
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Nanoseconds are cut to whole microseconds before being added, the same as in the computer
    // facts reader.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec / 1000) / 1e6;
}

}  // namespace skelv::platform
