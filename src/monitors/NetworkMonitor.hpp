#pragma once
// Network interfaces with traffic rates and media status, and the machine's
// public address, under "kSkelvNetworkInfo".

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "monitors/DataMonitor.hpp"
#include "monitors/HttpClient.hpp"
#include "monitors/NetworkInterface.hpp"
#include "monitors/NetworkSource.hpp"

namespace skelv {

/// Address-test server used when SKELV_ADDRESS_TEST_URL is not set: a reserved name that never
/// resolves, so an installation that has not configured its server asks nobody about its address.
inline constexpr const char* kDefaultAddressTestURL = "https://skelv-address-test.invalid";
/// Path of the address test on that server.
inline constexpr const char* kAddressTestPath = "/testip.php";

class NetworkMonitor : public DataMonitor {
public:
    /// Starts the first public-address request at once. addressTestBaseURL is
    /// the server part (scheme, host, port); the fixed path is appended.
    NetworkMonitor(std::shared_ptr<NetworkSource> source, std::shared_ptr<HttpClient> http,
                   std::string addressTestBaseURL);
    ~NetworkMonitor() override;

    std::optional<Dictionary> getData(float interval) override;
    std::vector<Alert> getAlerts() override;

    void updateInterfaces();
    void getRouterIPAddress();
    /// The last public-address answer, or "" before the first one.
    std::string routerIP() const;

    /// The base URL from SKELV_ADDRESS_TEST_URL, else the default.
    static std::string addressTestBaseURLFromEnvironment();

    const std::vector<NetworkInterface>& interfaces() const { return interfaces_; }
    float timer() const { return timer_; }

private:
    struct PublicAddress {
        std::optional<std::string> routerIP;
        bool inFlight = false;
        /// The failure last logged: a test that keeps failing is retried every
        /// update, and the log gets one line per distinct failure, not one per retry.
        std::string lastFailure;
    };

    std::string addrOfFamily(AddressFamily family, const std::string& name) const;

    std::shared_ptr<NetworkSource> source_;
    std::shared_ptr<HttpClient> http_;
    std::string url_;
    std::vector<NetworkInterface> interfaces_;
    std::vector<NetworkInterface> nextTable_;
    std::vector<InterfaceAddress> addresses_;
    bool ignoreVirtualInterfaces_ = true;
    float timer_ = 0;
    // Shared with request completions, which may arrive after this collector is gone.
    std::shared_ptr<PublicAddress> publicAddress_;
};

/// Text of an address: IPv4 dotted, IPv6 as eight uncompressed lower-case hex
/// groups, link-level as six colon-separated hex bytes ("" for other lengths).
std::string addressText(AddressFamily family, std::span<const std::uint8_t> bytes);

}  // namespace skelv
