#pragma once
// A kernel file opened once and re-read from offset 0 with pread on every
// update: /proc and /sys regenerate their content on a read at offset 0.

#include <cstddef>
#include <string>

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
