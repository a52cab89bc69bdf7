/*
 * Serves a fixed interface count to the shared readers. Only the ifcount name maps to a MIB, and
 * every MIB read returns the 4 bytes of n_ whatever path is asked. ScopedIfCount installs this
 * source for its scope and clears the global source when it ends.
 */
#pragma once
// Installs a system source that serves only the interface count.

#include <cstring>

#include "monitors/SystemSource.hpp"

namespace skelv::test {

class IfCountSource : public SystemSource {
public:
    explicit IfCountSource(std::int32_t n) : n_(n) {}
    std::optional<std::vector<int>> nameToMib(std::string_view name) const override {
        if (name == "net.link.generic.system.ifcount") return std::vector<int>{4, 18, 0, 1, 1};
        return std::nullopt;
    }
    std::optional<Data> readMib(std::span<const int>) const override {
        Data d(4);
        std::memcpy(d.data(), &n_, 4);
        return d;
    }
    std::optional<Data> serialNumberBytes() const override { return std::nullopt; }

private:
    std::int32_t n_;
};

struct ScopedIfCount {
    explicit ScopedIfCount(std::int32_t n) { setSystemSource(std::make_shared<IfCountSource>(n)); }
    ~ScopedIfCount() { setSystemSource(nullptr); }
};

}  // namespace skelv::test
