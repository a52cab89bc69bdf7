/*
 * Reads kernel files and directories that stay open across updates. KeptFile opens its path on
 * first use and re-reads the whole content from offset 0 through readAllAt, which remembers the
 * last size to size the next buffer. KeptDirectory keeps a DIR open and rewinds it. The free
 * functions read a file once with no size hint, trim it, parse its leading integer, or join a root
 * and a path.
 */
#include "platform/linux/KeptFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace skelv::platform {
namespace {

/// Reads from offset 0 to the end; sizeHint (the last size seen) lets one
/// pread take the whole file.
bool readAllAt(int fd, std::string& out, std::size_t& sizeHint) {
    // Not cleared first: growing from the last content's size zero-fills only the new part.
    std::size_t cap = sizeHint < 4096 ? 4096 : sizeHint + sizeHint / 4;
    // For example, with no hint a 10000-byte file takes reads of 4096, 4096, 1808 and then 0
    // bytes, and 10000 is stored as the hint. The next call starts with 12500 bytes and finishes
    // in one short read.
    std::size_t have = 0;
    for (;;) {
        out.resize(have + cap);
        ssize_t n;
        do {
            n = ::pread(fd, out.data() + have, cap, static_cast<off_t>(have));
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            out.clear();
            return false;
        }
        out.resize(have + static_cast<std::size_t>(n));
        if (n == 0 || (static_cast<std::size_t>(n) < cap && have == 0)) {
            // Kernel files arrive whole in one read; look for more only when the buffer was filled.
            sizeHint = out.size();
            return true;
        }
        // Stops growing past 64 MiB and returns what was read so far as success.
        if (out.size() > (64u << 20)) return true;
        have = out.size();
        cap = have;
    }
}

// strtoll skips leading white space and stops at the first non-digit, so "42 kB\n" gives 42. An
// empty string or a non-number is refused, and so is an out-of-range value; errno is reset first
// because strtoll sets it only on error.
bool parseLeadingInt(const std::string& s, long long& value) {
    const char* p = s.c_str();
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(p, &end, 10);
    if (end == p || errno == ERANGE) return false;
    value = v;
    return true;
}

}  // namespace

KeptFile::~KeptFile() {
    close();
}

// The fd is moved with exchange, so the moved-from object's destructor does not close it.
KeptFile::KeptFile(KeptFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      missing_(other.missing_),
      sizeHint_(other.sizeHint_) {}

KeptFile& KeptFile::operator=(KeptFile&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        missing_ = other.missing_;
        sizeHint_ = other.sizeHint_;
    }
    return *this;
}

void KeptFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool KeptFile::read(std::string& out) {
    if (fd_ < 0) {
        if (missing_) return false;
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            // Only ENOENT marks the file as missing; other open errors, such as permission, are
            // tried again on the next call.
            missing_ = errno == ENOENT;
            return false;
        }
    }
    // A failed read leaves out empty and closes the fd, so the next call opens the file afresh.
    if (readAllAt(fd_, out, sizeHint_)) return true;
    close();
    return false;
}

bool KeptFile::readInt64(long long& value) {
    std::string s;
    return read(s) && parseLeadingInt(s, value);
}

KeptDirectory::~KeptDirectory() {
    if (dir_) ::closedir(dir_);
}

bool KeptDirectory::list(std::vector<Entry>& entries) {
    entries.clear();
    if (dir_) {
        ::rewinddir(dir_);
    } else {
        dir_ = ::opendir(path_.c_str());
        if (!dir_) return false;
    }
    // readdir returns null both at the end and on error; only errno, cleared here, tells the two
    // apart.
    errno = 0;
    while (dirent* e = ::readdir(dir_)) {
        if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0')))
            continue;
        entries.push_back(Entry{e->d_name, static_cast<unsigned long>(e->d_ino)});
    }
    if (errno != 0) {
        ::closedir(dir_);
        dir_ = nullptr;
        return false;
    }
    return true;
}

bool readFile(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t hint = 0;
    const bool ok = readAllAt(fd, out, hint);
    ::close(fd);
    return ok;
}

std::string readTrimmed(const std::string& path) {
    std::string s;
    if (!readFile(path, s)) return "";
    // Trailing newlines, spaces, tabs, carriage returns and NULs are removed: "1\n\0" gives "1".
    while (!s.empty() &&
           (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\0' || s.back() == '\r'))
        s.pop_back();
    return s;
}

bool readInt64(const std::string& path, long long& value) {
    std::string s;
    return readFile(path, s) && parseLeadingInt(s, value);
}

std::string underRoot(const std::string& root, const std::string& path) {
    // The path is expected to begin with '/': root "/tmp/r/" and root "/tmp/r" both give
    // "/tmp/r/proc/stat" for "/proc/stat".
    if (root.empty() || root == "/") return path;
    if (root.back() == '/') return root + path.substr(1);
    return root + path;
}

bool exists(const std::string& path) {
    struct stat st;
    // stat follows symlinks, and any failure, including permission, counts as not existing.
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace skelv::platform
