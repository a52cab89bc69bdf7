#include "daemon/SubstituteSerialNumber.hpp"

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <fstream>
#include <string_view>

#include "core/Log.hpp"

namespace skelv {
namespace {

// Hashed ahead of the id, so the result differs from a plain SHA-256 of the machine id; changing
// this text changes every substitute serial derived from it.
constexpr std::string_view kSalt = "com.brevik.SkelvDaemon serial substitute v1\n";

std::string firstLineOf(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    // A missing, unreadable or empty file yields "", which the caller treats as "try the next
    // file".
    if (!in || !std::getline(in, line)) return {};
    // Trim surrounding white space; an all-blank file counts as empty.
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = line.find_last_not_of(" \t\r");
    // Example: "  ab12\r" gives first 2 and last 5, so the substring is "ab12".
    line = line.substr(first, last - first + 1);
    // systemd writes "uninitialized" into machine-id before first boot completes.
    if (line == "uninitialized") return {};
    return line;
}

std::string sha256Hex(std::string_view a, std::string_view b) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return {};
    // The chain stops at the first failing step, but the context is still freed below on every
    // path.
    const bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
                    EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, digest.data(), &length) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return {};
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(length * 2);
    // Each byte becomes two upper-case digits, high nibble first (0x3C gives "3C"), so SHA-256's
    // 32 bytes make 64 characters.
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

}  // namespace

std::string substituteSerialNumber(const std::filesystem::path& root) {
    // The first file with a usable line wins; the host name is used only when neither machine-id
    // file gives one.
    for (const char* file : {"etc/machine-id", "var/lib/dbus/machine-id", "etc/hostname"}) {
        std::string id = firstLineOf(root / file);
        if (id.empty()) continue;
        std::string digest = sha256Hex(kSalt, id);
        // A hashing failure ends the search instead of trying the next file.
        if (digest.empty()) return {};
        return "LNX-" + digest.substr(0, 12);
    }
    return {};
}

std::string serialNumberOrSubstitute(const std::string& serial, const std::filesystem::path& root) {
    if (!serial.empty()) return serial;
    std::string substitute = substituteSerialNumber(root);
    // This logs on every call, so a caller that calls it only once logs only once.
    if (substitute.empty())
        log::warning("no serial number and no machine id: this computer logs in without a serial");
    else
        log::printf(log::Level::Notice, "no serial number readable; identifying as %s", substitute.c_str());
    return substitute;
}

}  // namespace skelv
