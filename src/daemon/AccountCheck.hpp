#pragma once
// The hosted service's account check: before each connection to the hosted
// relay, the daemon asks the service's web server which relay to use and which
// daemon version it accepts.
//
// The base URL (scheme, host, port) is a setting of the installation, read from
// SKELV_ACCOUNT_CHECK_URL; the path and query are fixed. The default points at a
// reserved name that never resolves, so an installation that has not been told
// where its service lives fails the check at once instead of sending the user's
// e-mail address to a guessed host.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace skelv {

inline constexpr const char* kAccountCheckURLVariable = "SKELV_ACCOUNT_CHECK_URL";
inline constexpr const char* kDefaultAccountCheckBaseURL = "https://olvaro.invalid";
inline constexpr const char* kAccountCheckPath = "/dazizudadiz/checkIP.php";
/// The version the daemon announces to the check (not the published version text).
inline constexpr const char* kAccountCheckOwnVersion = "4.0.4";
/// Connect plus transfer, redirects included. The check blocks the main thread,
/// so it must end; 15 s is long enough for a slow mobile link.
inline constexpr std::chrono::milliseconds kAccountCheckTimeout{15000};

/// What the check answered.
struct AccountCheckReply {
    enum class Kind {
        NoAccount,  ///< "0": the e-mail has no account
        Server,     ///< host;port;version[;...]
        Malformed,  ///< anything else; problem says what
    };
    Kind kind = Kind::Malformed;
    std::string host;
    std::int64_t port = 0;
    std::string acceptedVersion;
    std::string problem;
};

/// Parses a reply body: every line feed is removed first; "0" means no account;
/// otherwise at least three ";"-separated fields with a non-empty host that fits in
/// a URL and a port from 1 to 65535.
AccountCheckReply parseAccountCheckReply(std::string_view body);

/// Integer value of a version component: its leading decimal digits, 0 when there
/// are none (saturating).
std::int64_t versionComponentValue(std::string_view component);

/// Whether ownVersion may use a service that requires requiredVersion: at least as
/// many own components as required ones, and equal major and minor numbers (as far
/// as the required version gives them). Further components are not compared.
bool isVersionAccepted(std::string_view ownVersion, std::string_view requiredVersion);

/// RFC 3986 percent-encoding of everything but the unreserved characters.
std::string percentEncode(std::string_view text);

/// SKELV_ACCOUNT_CHECK_URL when set and not empty, else the default.
std::string accountCheckBaseURL();

/// base (trailing "/" dropped) + path + "?Account=" + the percent-encoded e-mail.
std::string accountCheckURL(std::string_view baseURL, std::string_view email);

struct HTTPFetchResult {
    bool ok = false;      ///< a 2xx answer was read completely
    long statusCode = 0;  ///< HTTP status, 0 when none arrived
    std::string body;
    std::string error;  ///< why it failed, for the log
};

/// Synchronous HTTP(S) GET that always ends within timeout. Redirects are followed
/// (at most 5, http and https only); a body over 64 KiB or a status of 300 and
/// above counts as a failure.
HTTPFetchResult fetchURL(const std::string& url, std::chrono::milliseconds timeout = kAccountCheckTimeout);

}  // namespace skelv
