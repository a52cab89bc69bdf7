/*
 * Reads kernel values by dotted name through the installed SystemSource. Each name is checked,
 * turned into a numeric vector, and its bytes are either copied into the caller's fixed-width
 * output (readFixed) or cut at the first NUL and decoded as UTF-8 (readString). A resolved name
 * keeps its own shared_ptr to the source, so the source stays alive for the whole read. The last
 * five readers return false and leave their output untouched.
 */
#include "monitors/RvSysCtl.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/Value.hpp"
#include "monitors/SystemSource.hpp"
#include "monitors/TextUtil.hpp"

namespace skelv {
namespace {

// Rejects an empty name, an embedded NUL or any byte at or above 0x80, so only plain ASCII names
// reach nameToMib.
bool isAscii(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return c != '\0' && static_cast<unsigned char>(c) < 0x80; });
}

struct Resolved {
    std::shared_ptr<const SystemSource> source;
    std::vector<int> mib;
};

std::optional<Resolved> resolve(std::string_view name) {
    if (!isAscii(name)) return std::nullopt;
    auto source = systemSource();
    if (!source) return std::nullopt;
    auto mib = source->nameToMib(name);
    // A numeric vector must have 1 to 8 elements; an empty or longer one is treated like an
    // unknown name.
    if (!mib || mib->empty() || mib->size() > 8) return std::nullopt;
    return Resolved{std::move(source), std::move(*mib)};
}

/// A kernel value wider than `size` fails; a narrower one fills its own leading bytes.
bool readFixed(std::string_view name, void* out, std::size_t size) {
    auto r = resolve(name);
    if (!r) return false;
    auto bytes = r->source->readMib(r->mib);
    // For example, an 8-byte kernel value read through a 4-byte reader fails, while a 4-byte value
    // read through an 8-byte reader succeeds and leaves the last 4 bytes as the caller set them.
    if (!bytes || bytes->size() > size) return false;
    // An empty value succeeds without touching the output, and memcpy is never given the pointer
    // of an empty buffer.
    if (!bytes->empty()) std::memcpy(out, bytes->data(), bytes->size());
    return true;
}

bool readString(const SystemSource& source, std::span<const int> mib, std::optional<std::string>* value) {
    auto bytes = source.readMib(mib);
    if (!bytes) {
        *value = std::nullopt;
        return false;
    }
    // The text ends at the first NUL, or at the end of the bytes when there is none: "abc\0\0"
    // gives "abc".
    auto end = std::find(bytes->begin(), bytes->end(), std::uint8_t{0});
    // Invalid UTF-8 still counts as read, with nothing as its text.
    *value = utf8String(
        std::span<const std::uint8_t>(bytes->data(), static_cast<std::size_t>(end - bytes->begin())));
    return true;
}

}  // namespace

// Each width matches its target type, so a kernel value at most that wide fits.
bool RvSysCtl_Read_Int32(std::string_view name, std::int32_t* value) {
    return readFixed(name, value, 4);
}
bool RvSysCtl_Read_UnsignedInt32(std::string_view name, std::uint32_t* value) {
    return readFixed(name, value, 4);
}
bool RvSysCtl_Read_Int64(std::string_view name, std::int64_t* value) {
    return readFixed(name, value, 8);
}
bool RvSysCtl_Read_UnsignedInt64(std::string_view name, std::uint64_t* value) {
    return readFixed(name, value, 8);
}
bool RvSysCtl_Read_Float(std::string_view name, float* value) {
    return readFixed(name, value, 4);
}
bool RvSysCtl_Read_Double(std::string_view name, double* value) {
    return readFixed(name, value, 8);
}
// The struct sizes are pinned by the header's static_asserts (16, 48 and 32 bytes), so the kernel
// value is compared with a known width.
bool RvSysCtl_Read_StructTimeval(std::string_view name, RvTimeval* value) {
    return readFixed(name, value, sizeof(RvTimeval));
}
bool RvSysCtl_Read_StructVmtotal(std::string_view name, RvVmtotal* value) {
    return readFixed(name, value, sizeof(RvVmtotal));
}
bool RvSysCtl_Read_StructXsw_usage(std::string_view name, RvXswUsage* value) {
    return readFixed(name, value, sizeof(RvXswUsage));
}

bool RvSysCtl_Read_NSString(std::string_view name, std::optional<std::string>* value) {
    auto r = resolve(name);
    if (!r) {
        *value = std::nullopt;
        return false;
    }
    return readString(*r->source, r->mib, value);
}

// Skips resolve, so there is no ASCII check and no eight-element limit; only an empty vector or a
// missing source is refused.
bool RvSysCtl_Read_NSString_MIB(std::span<const int> mib, std::optional<std::string>* value) {
    auto source = systemSource();
    if (!source || mib.empty()) {
        *value = std::nullopt;
        return false;
    }
    return readString(*source, mib, value);
}

// These readers read nothing and always report failure.
bool RvSysCtl_Read_StructClockinfo(std::string_view, RvClockinfo*) {
    return false;
}
bool RvSysCtl_Read_StructProc(std::string_view, RvProc*) {
    return false;
}
bool RvSysCtl_Read_StructVnode(std::string_view, RvVnode*) {
    return false;
}
bool RvSysCtl_Read_Dev_t(std::string_view, std::uint64_t*) {
    return false;
}
bool RvSysCtl_Read_StructLoadavg(std::string_view, RvLoadavg*) {
    return false;
}

}  // namespace skelv
