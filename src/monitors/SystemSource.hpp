#pragma once
// Where the kernel values read by name, and the machine's serial-number bytes,
// come from. The daemon installs the platform's source at start; tests install
// one built on a fixture tree.

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/Value.hpp"

namespace skelv {

class SystemSource {
public:
    virtual ~SystemSource() = default;

    /// Translates a dotted name ("hw.memsize") to its numeric vector; nothing
    /// for a name this source does not serve.
    virtual std::optional<std::vector<int>> nameToMib(std::string_view name) const = 0;

    /// The value's bytes in its natural width (4 or 8 bytes for numbers, the
    /// zero-terminated text for strings); nothing when it cannot be read now.
    virtual std::optional<Data> readMib(std::span<const int> mib) const = 0;

    /// The raw "serial-number" bytes of the machine, or nothing.
    virtual std::optional<Data> serialNumberBytes() const = 0;
};

/// Installs the process-wide source (thread-safe to read once installed).
void setSystemSource(std::shared_ptr<const SystemSource> source);
/// The installed source, or null before one is installed (every read then fails).
std::shared_ptr<const SystemSource> systemSource();

}  // namespace skelv
