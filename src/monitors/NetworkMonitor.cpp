/*
 * Collects network interfaces and the machine's public address. Each getData call runs
 * updateInterfaces, which reads per-index data from the NetworkSource. It carries each interface's
 * record over from the previous update by name, to compute byte rates and to space out media and
 * MAC queries, then swaps a rebuilt table in. The public address is fetched through HttpClient
 * into a PublicAddress object shared with request completions, which reach it through a weak
 * pointer. getAlerts reads that same object.
 */
#include "monitors/NetworkMonitor.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/Localization.hpp"
#include "core/Log.hpp"
#include "monitors/DictionaryBuilder.hpp"
#include "monitors/RvSysCtl.hpp"
#include "monitors/TextUtil.hpp"

namespace skelv {

// An input of the wrong length gives "", so the code never reads past the span. The 64-byte buffer
// holds the longest text produced, an IPv6 address of 39 characters.
std::string addressText(AddressFamily family, std::span<const std::uint8_t> b) {
    char buf[64];
    switch (family) {
        case AddressFamily::Inet:
            if (b.size() != 4) return "";
            std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
            return buf;
        case AddressFamily::Inet6: {
            if (b.size() != 16) return "";
            unsigned g[8];
            // Group i is byte 2i as the high half and byte 2i+1 as the low half. Groups are not
            // compressed, so loopback prints as "0:0:0:0:0:0:0:1".
            for (int i = 0; i < 8; ++i) g[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
            std::snprintf(buf, sizeof buf, "%x:%x:%x:%x:%x:%x:%x:%x", g[0], g[1], g[2], g[3], g[4], g[5],
                          g[6], g[7]);
            return buf;
        }
        case AddressFamily::Link:
            // Only six-byte hardware addresses have the familiar text.
            if (b.size() != 6) return "";
            std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4],
                          b[5]);
            return buf;
    }
    return "";
}

NetworkMonitor::NetworkMonitor(std::shared_ptr<NetworkSource> source, std::shared_ptr<HttpClient> http,
                               std::string addressTestBaseURL)
    : source_(std::move(source)), http_(std::move(http)), publicAddress_(std::make_shared<PublicAddress>()) {
    while (!addressTestBaseURL.empty() && addressTestBaseURL.back() == '/') addressTestBaseURL.pop_back();
    url_ = addressTestBaseURL + kAddressTestPath;
    getRouterIPAddress();
}

NetworkMonitor::~NetworkMonitor() = default;

// An empty variable counts as unset.
std::string NetworkMonitor::addressTestBaseURLFromEnvironment() {
    const char* env = std::getenv("SKELV_ADDRESS_TEST_URL");
    return env && *env ? std::string(env) : std::string(kDefaultAddressTestURL);
}

std::string NetworkMonitor::routerIP() const {
    return publicAddress_->routerIP.value_or("");
}

// Without an HTTP client no request is ever made, so routerIP stays empty and getAlerts keeps
// reporting no connection.
void NetworkMonitor::getRouterIPAddress() {
    if (!http_) return;
    // One request at a time: while the server does not answer, retries would
    // otherwise pile up one per update until each timed out.
    if (publicAddress_->inFlight) return;
    publicAddress_->inFlight = true;
    std::weak_ptr<PublicAddress> weak = publicAddress_;
    // The completion captures only a weak pointer, not this. If the monitor has been destroyed,
    // the lock fails and the completion returns at once.
    http_->get(url_, [weak](HttpResult result) {
        auto state = weak.lock();
        if (!state) return;
        state->inFlight = false;
        std::string failure;
        if (!result.ok) failure = result.error;
        // An error page is not an address: keep what we had.
        else if (result.status < 200 || result.status > 299)
            failure = "Address test answered HTTP status " + std::to_string(result.status);
        // A failure keeps the previous address. A failure is logged only when its text differs
        // from the one before, so three 503 answers in a row produce one log line.
        if (!failure.empty()) {
            if (failure != state->lastFailure) log::printf(log::Level::Error, "%s", failure.c_str());
            state->lastFailure = std::move(failure);
            return;
        }
        state->lastFailure.clear();
        // The body is stored as text exactly as received, with no trimming.
        state->routerIP = utf8String(result.body);
    });
}

// Returns the first address of that family and name in the system's order, or "" when there is
// none.
std::string NetworkMonitor::addrOfFamily(AddressFamily family, const std::string& name) const {
    for (const auto& a : addresses_) {
        if (a.family == family && a.name == name) return addressText(family, a.bytes);
    }
    return "";
}

// The count comes from the source or, failing that, from sysctl. A negative count from the source,
// or a failed sysctl read, returns early and leaves interfaces_ unchanged.
void NetworkMonitor::updateInterfaces() {
    source_->beginUpdate();
    std::int32_t count = 0;
    const auto known = source_->interfaceCount();
    if (known) count = *known;
    if (known ? count < 0 : !RvSysCtl_Read_Int32("net.link.generic.system.ifcount", &count)) {
        log::error("Unable to get the number of interfaces");
        return;
    }
    // One address list per update serves every interface and family.
    addresses_.clear();
    // When the list cannot be read, it stays empty and every address field becomes "".
    if (!source_->addresses(addresses_)) addresses_.clear();

    // Built in the previous update's table, for its capacity.
    std::vector<NetworkInterface>& table = nextTable_;
    table.clear();
    std::size_t cursor = 0;
    // Indexes run from 1 to count. A NoEntry answer marks a gap in the indexes and is skipped
    // without logging.
    for (std::int32_t i = 1; i <= count; ++i) {
        InterfaceData data;
        std::string error;
        switch (source_->interfaceData(static_cast<std::uint32_t>(i), data, error)) {
            case InterfaceLookup::Found:
                break;
            case InterfaceLookup::NoEntry:
                continue;
            case InterfaceLookup::Error:
                log::printf(log::Level::Error, "sysctl error: %s", error.c_str());
                continue;
        }
        // Interfaces come in the same order every update: look from after the last one found.
        const auto matches = [&](const NetworkInterface& r) {
            return r.interfaceName && *r.interfaceName == data.name;
        };
        // The search runs from the cursor to the end, then wraps to the part before the cursor.
        // For example, in [en0, lo0, en1] after en0 the cursor is 1, so lo0 is found at its first
        // step. find_if over the wrapped range returns from on a miss, which is mapped to end.
        const auto from = interfaces_.begin() + static_cast<std::ptrdiff_t>(cursor);
        auto prev = std::find_if(from, interfaces_.end(), matches);
        if (prev == interfaces_.end()) {
            prev = std::find_if(interfaces_.begin(), from, matches);
            if (prev == from) prev = interfaces_.end();
        }
        if (prev != interfaces_.end()) cursor = static_cast<std::size_t>(prev - interfaces_.begin()) + 1;
        NetworkInterface record;
        bool mediaDue = false;
        bool macDue = false;
        double rx = 0;
        double tx = 0;
        const double now = source_->now();
        if (prev != interfaces_.end()) {
            record = std::move(*prev);
            // The moved-from record loses its name, so a second interface with the same name
            // cannot match it.
            prev->interfaceName.reset();  // taken; a duplicate name cannot take it again
            // Rates are byte deltas per second: 1,000,000 more received bytes over 2 s gives
            // 500,000. A dt of zero or less leaves both rates at 0.
            const double dt = now - record.lastUpdate;
            if (dt > 0) {
                rx = static_cast<double>(data.ibytes - record.receivedBytes) / dt;
                tx = static_cast<double>(data.obytes - record.sentBytes) / dt;
            }
            // Measured from the last media query, not the last update: at
            // update intervals of 5 s or less the link state would otherwise
            // never be looked at again.
            mediaDue = now - record.lastMediaUpdate > 5.0;
            record.lastUpdate = now;
        } else {
            mediaDue = true;
            macDue = true;
        }
        // A record found by name already holds that name.
        if (prev == interfaces_.end())
            record.interfaceName = isValidUtf8(data.name) ? data.name : std::string();
        // The type description is rebuilt only when the type changes or the description is absent.
        if (record.interfaceType != data.type || !record.interfaceTypeDescription)
            record.interfaceTypeDescription = interfaceTypeToNSString(data.type);
        record.interfaceType = data.type;
        record.baudRate = data.baudrate;
        record.mtu = data.mtu;
        record.receivedPackets = data.ipackets;
        record.receivedBytes = data.ibytes;
        record.sentPackets = data.opackets;
        record.sentBytes = data.obytes;
        record.receivedDataRate = rx;
        record.sentDataRate = tx;
        // Media is queried for a new record and whenever more than 5 s have passed since the last
        // query. lastMediaUpdate is set even when the query has no answer.
        if (mediaDue) {
            getMediaStatus(*source_, data.name, record);
            record.lastMediaUpdate = now;
        }
        // IP addresses are refreshed on every update; the MAC address is read only when an
        // interface is first seen.
        record.ipAddress = addrOfFamily(AddressFamily::Inet, data.name);
        record.ipAddress6 = addrOfFamily(AddressFamily::Inet6, data.name);
        if (macDue) record.macAddress = addrOfFamily(AddressFamily::Link, data.name);

        // A later interface with the same name replaces the earlier one, so names in the table
        // stay distinct.
        auto same = std::find_if(table.begin(), table.end(), [&](const NetworkInterface& r) {
            return r.interfaceName == record.interfaceName;
        });
        if (same != table.end())
            *same = std::move(record);
        else
            table.push_back(std::move(record));
    }
    // The swap makes the new table current and keeps the old table's storage in nextTable_ for the
    // next update.
    std::swap(interfaces_, table);
    table.clear();
}

std::optional<Dictionary> NetworkMonitor::getData(float interval) {
    updateInterfaces();
    Array list;
    list.reserve(interfaces_.size());
    for (const auto& record : interfaces_) {
        // mediaTypeStr is set only by a media query that got an answer. Interfaces with no medium,
        // such as loopback or tunnels, are therefore left out.
        if (ignoreVirtualInterfaces_ && !record.mediaTypeStr) continue;
        list.emplace_back(record.toDictionnary());
    }
    timer_ += interval;
    // Intervals add up, so at 2 s per update the request repeats on the 301st call (602 > 600). It
    // also repeats on every update until a first answer arrives. The timer is reset even when a
    // request is already in flight.
    if (timer_ > 600.0f || !publicAddress_->routerIP) {
        getRouterIPAddress();
        timer_ = 0;
    }
    return entry("kSkelvNetworkInfo", DictionaryBuilder(2)
                                          .add("interfaceList", Value(std::move(list)))
                                          .add("routerIP", Value(routerIP()))
                                          .take());
}

std::vector<Alert> NetworkMonitor::getAlerts() {
    std::vector<Alert> alerts;
    // Both a missing answer and an empty answer raise the alert; the same constant serves as both
    // of its identifiers.
    if (!publicAddress_->routerIP || publicAddress_->routerIP->empty()) {
        alerts.emplace_back(kSkelvAlertRouterConnection, kSkelvAlertRouterConnection,
                            SkelvLocalizedString("Computer not connected to the internet!"));
    }
    return alerts;
}

}  // namespace skelv
