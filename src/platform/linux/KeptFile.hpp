#pragma once
// A kernel file opened once and re-read from offset 0 with pread on every
// update: /proc and /sys regenerate their content on a read at offset 0.

#include <dirent.h>

#include <cstddef>
#include <string>
#include <vector>

namespace skelv::platform {

class KeptFile {
public:
    KeptFile() = default;
    explicit KeptFile(std::string path) : path_(std::move(path)) {}
    ~KeptFile();
    KeptFile(KeptFile&& other) noexcept;
    KeptFile& operator=(KeptFile&& other) noexcept;
    KeptFile(const KeptFile&) = delete;
    KeptFile& operator=(const KeptFile&) = delete;

    /// The whole current content into out (opened on first use); false when
    /// the file cannot be opened or read. A failed read closes the file so the
    /// next call opens it afresh; a file that does not exist is not tried again.
    bool read(std::string& out);
    /// The content's leading integer; false when unreadable or not a number.
    bool readInt64(long long& value);

    const std::string& path() const { return path_; }
    void close();

private:
    std::string path_;
    int fd_ = -1;
    bool missing_ = false;  // a sysfs attribute absent now stays absent for the device's life
    std::size_t sizeHint_ = 0;
};

/// A directory opened once and read again from its start on every listing.
class KeptDirectory {
public:
    struct Entry {
        std::string name;
        unsigned long ino = 0;
    };
    KeptDirectory() = default;
    explicit KeptDirectory(std::string path) : path_(std::move(path)) {}
    ~KeptDirectory();
    KeptDirectory(const KeptDirectory&) = delete;
    KeptDirectory& operator=(const KeptDirectory&) = delete;

    /// The entries other than "." and ".."; false when the directory cannot be read.
    bool list(std::vector<Entry>& entries);
    const std::string& path() const { return path_; }

private:
    std::string path_;
    DIR* dir_ = nullptr;
};

/// Reads a whole file once (open, read, close); false when unreadable.
bool readFile(const std::string& path, std::string& out);
/// The file's content with trailing white space and NULs removed; "" when unreadable.
std::string readTrimmed(const std::string& path);
/// The first integer in the file.
bool readInt64(const std::string& path, long long& value);
/// Joins a root directory and an absolute path ("/" + "/proc/stat").
std::string underRoot(const std::string& root, const std::string& path);
bool exists(const std::string& path);

}  // namespace skelv::platform
