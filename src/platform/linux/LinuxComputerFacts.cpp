/*
 * Reads the computer facts behind ComputerFactsSource from files under a configurable root. Each
 * method builds its paths with underRoot, reads the text with readFile or readTrimmed, and parses
 * it with the helpers here. osReleaseValue and pciName are free parsers of os-release and pci.ids
 * text, called by osVersion and gpuInfo. now uses the injected clock when one is given, and
 * bootTime subtracts the uptime from it, so a fixed clock gives a repeatable boot time. Apart from
 * the root and the clock, nothing is kept between calls.
 */
#include "platform/linux/LinuxComputerFacts.hpp"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "platform/linux/KeptFile.hpp"

namespace skelv::platform {
namespace {

// Hidden entries, including . and .., are dropped. Sorting removes any dependence on readdir
// order, so callers pick the same entry each time. An unopenable directory yields an empty list.
std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string baseName(const std::string& p) {
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// readlink does not terminate the buffer, so the byte count it returns sets the string length.
// Errors and empty targets both give "".
std::string readLink(const std::string& p) {
    char buf[4096];
    const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return "";
    return std::string(buf, static_cast<std::size_t>(n));
}

/// Undoes the octal escapes of mountinfo ("\040" for a space).
std::string unescapeOctal(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The three digits after a backslash are taken as an octal byte, and i skips past them:
        // "a\040b" becomes "a b". A backslash not followed by a digit is copied as it is.
        if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
            out.push_back(static_cast<char>(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8)));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

/// Undoes udev's "\x20" escapes in /dev/disk/by-label names.
std::string unescapeHex(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // "My\x20Disk" becomes "My Disk". A backslash without an x and two hex digits is kept
        // literally.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
            out.push_back(static_cast<char>(std::strtol(s.substr(i + 2, 2).c_str(), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace

// Only a line whose text right after KEY is '=' matches, so key VERSION skips "VERSION_ID=22.04"
// because the character there is '_'. The first matching line wins, and trailing spaces and
// carriage returns are trimmed.
std::string osReleaseValue(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=')
            continue;
        std::string v = line.substr(key.size() + 1);
        while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
        // Matching outer quotes are removed. Inside double quotes a backslash makes the next
        // character literal, so VERSION="1 \"LTS\"" gives 1 "LTS". Single-quoted values keep their
        // backslashes.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
            const char q = v.front();
            v = v.substr(1, v.size() - 2);
            if (q == '"') {
                std::string out;
                for (std::size_t i = 0; i < v.size(); ++i) {
                    if (v[i] == '\\' && i + 1 < v.size()) ++i;
                    out.push_back(v[i]);
                }
                v = out;
            }
        }
        return v;
    }
    return "";
}

// Vendor keys are formatted as four lowercase hex digits, so vendor 0xabcd is looked up as "abcd".
// Vendor lines start in column 0, and their name begins two characters after the id. Device lines
// start with one tab, and a second tab marks a subsystem line. The scan returns "" when the vendor
// is absent, and the vendor name alone when its block ends without the device.
std::string pciName(const std::string& ids, unsigned vendor, unsigned device) {
    char vkey[8];
    char dkey[8];
    std::snprintf(vkey, sizeof vkey, "%04x", vendor);
    std::snprintf(dkey, sizeof dkey, "%04x", device);
    std::size_t pos = 0;
    std::string vendorName;
    bool inVendor = false;
    while (pos < ids.size()) {
        std::size_t eol = ids.find('\n', pos);
        if (eol == std::string::npos) eol = ids.size();
        const std::string_view line(ids.data() + pos, eol - pos);
        pos = eol + 1;
        if (line.empty() || line[0] == '#') continue;
        if (line[0] != '\t') {
            if (inVendor) break;  // next vendor: the device is not listed
            if (line.size() > 6 && line.substr(0, 4) == vkey && line[4] == ' ') {
                inVendor = true;
                vendorName = std::string(line.substr(6));
            }
            continue;
        }
        // Subsystem lines (two tabs) never match. The device name starts at column 7, after the
        // tab, the four digits and two separator characters.
        if (inVendor && line.size() > 7 && line[1] != '\t' && line.substr(1, 4) == dkey && line[5] == ' ') {
            return vendorName + " " + std::string(line.substr(7));
        }
    }
    return vendorName;
}

LinuxComputerFacts::LinuxComputerFacts(std::string root, std::function<double()> clock)
    : root_(std::move(root)), clock_(std::move(clock)) {}

std::string LinuxComputerFacts::path(const char* p) const {
    return underRoot(root_, p);
}

// The /usr/lib copy is read only when /etc/os-release is unreadable. If neither file can be read,
// version and name come back "" while type is still Linux.
OSVersionInfo LinuxComputerFacts::osVersion() {
    std::string text;
    if (!readFile(path("/etc/os-release"), text)) readFile(path("/usr/lib/os-release"), text);
    OSVersionInfo info;
    info.type = "Linux";
    info.version = osReleaseValue(text, "VERSION_ID");
    info.name = osReleaseValue(text, "VERSION_CODENAME");
    if (info.name.empty()) info.name = osReleaseValue(text, "NAME");
    return info;
}

double LinuxComputerFacts::now() {
    if (clock_) return clock_();
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Nanoseconds are cut to whole microseconds before being added: 5 s and 123456789 ns give
    // 5.123456.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec / 1000) / 1e6;
}

double LinuxComputerFacts::bootTime() {
    std::string up;
    if (!readFile(path("/proc/uptime"), up)) return 0;
    char* end = nullptr;
    // The first number in /proc/uptime is the seconds since boot. A missing file, no leading
    // number or a negative value returns 0. For example, now 1000.0000009 minus 100.5 is
    // 899.5000009, which is truncated to 899.500000.
    const double seconds = std::strtod(up.c_str(), &end);
    if (end == up.c_str() || seconds < 0) return 0;
    // Whole microseconds, as the collector's boot time is kept.
    return static_cast<double>(static_cast<long long>((now() - seconds) * 1e6)) / 1e6;
}

std::string LinuxComputerFacts::startupDisk() {
    std::string text;
    if (!readFile(path("/proc/self/mountinfo"), text)) return "";
    std::string source;
    std::string majorMinor;
    std::istringstream in(text);
    // Each mountinfo line starts with mount id, parent id, major:minor, root and mount point.
    // Optional fields follow up to a lone "-", which the empty loop below skips, and then the file
    // system type and source.
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string id, parent, mm, rootDir, mountPoint;
        if (!(f >> id >> parent >> mm >> rootDir >> mountPoint)) continue;
        if (mountPoint != "/") continue;
        std::string field;
        while (f >> field && field != "-") {
        }
        std::string fstype, src;
        if (!(f >> fstype >> src)) continue;
        source = unescapeOctal(src);  // the last mount on "/" is the one in effect
        majorMinor = mm;
    }
    if (source.empty()) return "";
    std::string device;
    // The sysfs link for the major:minor number names the block device by its base name. Without
    // that link, a /dev/ source is used by its base name.
    const std::string sysLink = readLink(underRoot(root_, "/sys/dev/block/" + majorMinor));
    if (!sysLink.empty())
        device = baseName(sysLink);
    else if (source.rfind("/dev/", 0) == 0)
        device = baseName(source);
    else
        return source;  // overlay, tmpfs, a network share: its source is its name
    // A by-label link whose target has the same base name as the device gives the label. Labels
    // are tried in sorted order, so if several match, the first sorted one wins. With no match,
    // the device name is returned.
    const std::string byLabel = path("/dev/disk/by-label");
    for (const auto& label : listDir(byLabel)) {
        if (baseName(readLink(byLabel + "/" + label)) == device) return unescapeHex(label);
    }
    return device;
}

GPUInfo LinuxComputerFacts::gpuInfo() {
    GPUInfo gpu;
    const std::string drm = path("/sys/class/drm");
    const auto entries = listDir(drm);
    std::string card;
    for (const auto& e : entries) {
        // The first entry in lexical order (card10 sorts before card2) that starts with "card",
        // has no dash and has a PCI vendor file is chosen. Connector entries contain a dash. If no
        // card qualifies, a default GPUInfo is returned.
        if (e.rfind("card", 0) == 0 && e.find('-') == std::string::npos &&
            exists(drm + "/" + e + "/device/vendor")) {
            card = e;
            break;
        }
    }
    if (card.empty()) return gpu;
    const std::string dev = drm + "/" + card + "/device/";
    long long vendor = 0;
    long long device = 0;
    std::string v = readTrimmed(dev + "vendor");
    std::string d = readTrimmed(dev + "device");
    // sysfs gives the ids as hex text. An unreadable or empty file parses as 0.
    vendor = std::strtoll(v.c_str(), nullptr, 16);
    device = std::strtoll(d.c_str(), nullptr, 16);
    std::string ids;
    // The first readable pci.ids file is used. When neither can be read, ids stays empty and the
    // raw-id fallback below applies.
    for (const char* p : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
        if (readFile(path(p), ids)) break;
    }
    std::string name =
        ids.empty() ? "" : pciName(ids, static_cast<unsigned>(vendor), static_cast<unsigned>(device));
    // Unknown vendor or no pci.ids: vendor 0xabcd with device 0x12 gives "abcd:0012".
    if (name.empty()) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04llx:%04llx", vendor, device);
        name = buf;
    }
    gpu.model = name;
    long long vram = 0;
    if (readInt64(dev + "mem_info_vram_total", vram) && vram > 0)
        gpu.vramSize = static_cast<std::uint64_t>(vram);
    // Connectors of the chosen card are named with the card name plus "-". The first connector
    // that reads "connected" and has a non-empty mode list gives the first line of that list.
    for (const auto& e : entries) {
        if (e.rfind(card + "-", 0) != 0) continue;
        if (readTrimmed(drm + "/" + e + "/status") != "connected") continue;
        std::string modes = readTrimmed(drm + "/" + e + "/modes");
        const auto nl = modes.find('\n');
        if (nl != std::string::npos) modes.resize(nl);
        if (!modes.empty()) {
            gpu.screenResolution = modes;
            break;
        }
    }
    return gpu;
}

}  // namespace skelv::platform
