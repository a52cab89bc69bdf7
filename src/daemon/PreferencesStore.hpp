#pragma once
// Typed key-value store of one preferences domain. Values keep their type
// (a boolean is not a number), which the settings loader relies on.

#include <optional>
#include <string>
#include <string_view>

#include "core/Value.hpp"

namespace skelv {

class PreferencesStore {
public:
    virtual ~PreferencesStore() = default;
    /// The stored value under key, or none.
    virtual std::optional<Value> copyAppValue(std::string_view key) const = 0;
    /// Sets key; no value removes it. Takes effect in the store at the next synchronize.
    virtual void setAppValue(std::string_view key, std::optional<Value> value) = 0;
    /// Flushes pending changes; false when they could not be written.
    virtual bool appSynchronize() = 0;
};

/// Store held in memory only; the default when no file store is given.
class InMemoryPreferencesStore final : public PreferencesStore {
public:
    InMemoryPreferencesStore() = default;
    explicit InMemoryPreferencesStore(Dictionary contents) : values_(std::move(contents)) {}

    std::optional<Value> copyAppValue(std::string_view key) const override {
        if (const Value* v = values_.find(key)) return *v;
        return std::nullopt;
    }
    void setAppValue(std::string_view key, std::optional<Value> value) override {
        if (value) values_.set(std::string(key), std::move(*value));
        else values_.erase(key);
    }
    bool appSynchronize() override {
        ++synchronizeCount;
        return true;
    }

    const Dictionary& contents() const { return values_; }
    int synchronizeCount = 0;

private:
    Dictionary values_;
};

}  // namespace skelv
