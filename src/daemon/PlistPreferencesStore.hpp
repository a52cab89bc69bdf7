#pragma once
// Preferences domain kept as one XML property list, <directory>/<domain>.plist.
// The file holds the server password: it is written with mode 0600, and
// replaced atomically (temporary file, fsync, rename) so a crash mid-write
// leaves the previous file whole.

#include <filesystem>
#include <string>

#include "daemon/PreferencesStore.hpp"

namespace skelv {

class PlistPreferencesStore final : public PreferencesStore {
public:
    /// Reads the file at once. A file that cannot be read or parsed is logged,
    /// moved aside to "<file>.corrupt" and the domain starts empty.
    PlistPreferencesStore(std::filesystem::path directory, const std::string& domain);

    std::optional<Value> copyAppValue(std::string_view key) const override;
    void setAppValue(std::string_view key, std::optional<Value> value) override;
    bool appSynchronize() override;

    const std::filesystem::path& path() const { return path_; }

    /// $SKELV_PREFS_DIR, else /var/lib/skelv for root, else $XDG_CONFIG_HOME/skelv
    /// (default ~/.config/skelv).
    static std::filesystem::path defaultDirectory();

private:
    void load();
    bool write() const;

    std::filesystem::path directory_;
    std::filesystem::path path_;
    Dictionary values_;
    bool dirty_ = false;
};

}  // namespace skelv
