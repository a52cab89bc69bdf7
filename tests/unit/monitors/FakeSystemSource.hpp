/*
 * Serves SystemSource queries from an in-memory table, so collectors can be tested without the
 * real system. setNumber and setString store raw bytes under a name, nameToMib turns a name into a
 * two-number path, and readMib turns that path back into the stored bytes. ScopedFakeSystem
 * installs one fake globally for a test's lifetime and removes it again.
 */
#pragma once
// A system source served from a table, for tests.

#include <cstring>
#include <map>
#include <string>

#include "monitors/SystemSource.hpp"

namespace skelv::test {

class FakeSystemSource : public SystemSource {
public:
    std::map<std::string, Data> values;
    std::optional<Data> serial;

    template <typename T>
    void setNumber(const std::string& name, T v) {
        // Stores the value's own bytes in host order, so a reader must ask for the same type and
        // width, e.g. int32 for ifcount.
        Data d(sizeof v);
        std::memcpy(d.data(), &v, sizeof v);
        values[name] = d;
    }
    void setString(const std::string& name, const std::string& s) {
        Data d(s.begin(), s.end());
        // Ends the bytes with a zero terminator after the characters.
        d.push_back(0);
        values[name] = d;
    }

    // The path is {9, position of the name in the map's sorted key order}. Adding or erasing a key
    // shifts later positions, so a path is good only until the table's keys change.
    std::optional<std::vector<int>> nameToMib(std::string_view name) const override {
        int i = 0;
        for (const auto& [k, v] : values) {
            if (k == name) return std::vector<int>{9, i};
            ++i;
        }
        return std::nullopt;
    }
    // Any path that is not of the form {9, index}, or whose index is past the end, yields nothing.
    std::optional<Data> readMib(std::span<const int> mib) const override {
        if (mib.size() != 2 || mib[0] != 9) return std::nullopt;
        int i = 0;
        for (const auto& [k, v] : values) {
            if (i++ == mib[1]) return v;
        }
        return std::nullopt;
    }
    std::optional<Data> serialNumberBytes() const override { return serial; }
};

/// Installs a fresh fake for the test's lifetime.
struct ScopedFakeSystem {
    std::shared_ptr<FakeSystemSource> fake = std::make_shared<FakeSystemSource>();
    // The fake stays installed until the destructor clears the global source, so each test starts
    // from an empty table.
    ScopedFakeSystem() { setSystemSource(fake); }
    ~ScopedFakeSystem() { setSystemSource(nullptr); }
};

}  // namespace skelv::test
