/*
 * Persists one preferences domain as an XML property list through libplist, converting between the
 * daemon's Value tree and plist nodes. Construction runs load, which deletes leftover temporary
 * files, reads and parses the file, and otherwise moves it aside. setAppValue only edits the
 * in-memory dictionary and sets dirty_; appSynchronize writes the whole dictionary through write
 * only while dirty_ is set. write goes through a mkstemp temporary in the same directory, named
 * with the prefix load clears, so an interrupted write is cleaned up at the next start.
 */
#include "daemon/PlistPreferencesStore.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/Log.hpp"

namespace skelv {

namespace fs = std::filesystem;

namespace {

struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Null maps to nullptr, and the containers skip nullptr children, so null entries vanish from
// arrays and dictionaries on write.
plist_t toPlist(const Value& v) {
    switch (v.type()) {
    case Value::Type::Bool: return plist_new_bool(v.toBool() ? 1 : 0);
    // A negative integer is stored as its two's-complement unsigned value; fromPlist's cast back
    // to int64 restores it.
    case Value::Type::Int: return plist_new_uint(static_cast<uint64_t>(*v.getIf<std::int64_t>()));
    case Value::Type::UInt: return plist_new_uint(*v.getIf<std::uint64_t>());
    case Value::Type::Float:
    case Value::Type::Double: return plist_new_real(v.toDouble());
    case Value::Type::String: return plist_new_string(v.string()->c_str());
    case Value::Type::DateTime: {
        const double s = v.getIf<Date>()->secondsSince2001;
        // Splits seconds since 2001 into whole seconds and microseconds, truncating toward zero:
        // 12.25 gives 12 and 250000, -1.5 gives -1 and -500000.
        const auto whole = static_cast<int32_t>(s);
        return plist_new_date(whole, static_cast<int32_t>((s - whole) * 1e6));
    }
    case Value::Type::Bytes: {
        const Data& d = *v.getIf<Data>();
        return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
    }
    case Value::Type::List: {
        plist_t a = plist_new_array();
        for (const Value& item : *v.array())
            if (plist_t p = toPlist(item)) plist_array_append_item(a, p);
        return a;
    }
    case Value::Type::Dict: {
        plist_t d = plist_new_dict();
        for (const auto& [key, item] : *v.dictionary())
            if (plist_t p = toPlist(item)) plist_dict_set_item(d, key.c_str(), p);
        return d;
    }
    case Value::Type::Null: break;
    }
    return nullptr;
}

std::optional<Value> fromPlist(plist_t p) {
    switch (plist_get_node_type(p)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(p, &b);
        return Value(b != 0);
    }
    // Every plist integer comes back with Int type, so a UInt written by toPlist reads back as an
    // Int.
    case PLIST_UINT: {
        uint64_t n = 0;
        plist_get_uint_val(p, &n);
        // The format keeps one integer type; values above INT64_MAX come from negative numbers.
        return Value(static_cast<std::int64_t>(n));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(p, &d);
        return Value(d);
    }
    case PLIST_STRING: {
        char* s = nullptr;
        // The library hands out its own allocated copy, freed here once it is copied into the
        // Value.
        plist_get_string_val(p, &s);
        Value out(std::string(s ? s : ""));
        std::free(s);
        return out;
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(p, &sec, &usec);
        return Value(Date{sec + usec / 1e6});
    }
    case PLIST_DATA: {
        char* bytes = nullptr;
        uint64_t length = 0;
        plist_get_data_val(p, &bytes, &length);
        Data d(reinterpret_cast<const uint8_t*>(bytes), reinterpret_cast<const uint8_t*>(bytes) + length);
        std::free(bytes);
        return Value(std::move(d));
    }
    case PLIST_ARRAY: {
        Array a;
        for (uint32_t i = 0; i < plist_array_get_size(p); ++i)
            if (auto item = fromPlist(plist_array_get_item(p, i))) a.push_back(std::move(*item));
        return Value(std::move(a));
    }
    case PLIST_DICT: {
        Dictionary d;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(p, &it);
        for (;;) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(p, it, &key, &item);
            // A null key marks the end of the iteration; each key handed out is freed after use.
            if (!key) break;
            if (auto v = fromPlist(item)) d.set(key, std::move(*v));
            std::free(key);
        }
        std::free(it);
        return Value(std::move(d));
    }
    default: return std::nullopt;
    }
}

// Settings are a few hundred bytes; anything far larger is not ours.
constexpr std::size_t kMaxFileSize = 1u << 20;

// Loops over short writes and retries calls interrupted by a signal; any other error fails the
// whole write.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

PlistPreferencesStore::PlistPreferencesStore(fs::path directory, const std::string& domain)
    : directory_(std::move(directory)), path_(directory_ / (domain + ".plist")) {
    load();
}

fs::path PlistPreferencesStore::defaultDirectory() {
    if (const char* dir = std::getenv("SKELV_PREFS_DIR"); dir && *dir) return dir;
    if (::geteuid() == 0) return "/var/lib/skelv";
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return fs::path(xdg) / "skelv";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/") / ".config" / "skelv";
}

void PlistPreferencesStore::load() {
    // Temporary files of a write that never reached its rename.
    std::error_code ec;
    // The same prefix write gives its mkstemp temporaries, so only such leftovers are removed;
    // errors in listing or removing are swallowed through ec.
    const std::string tempPrefix = "." + path_.filename().string() + ".";
    for (const auto& entry : fs::directory_iterator(directory_, ec)) {
        const std::string n = entry.path().filename().string();
        if (n.rfind(tempPrefix, 0) == 0) fs::remove(entry.path(), ec);
    }

    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // A missing file is no error: the domain starts empty and dirty, so the first
        // appSynchronize creates the file.
        dirty_ = true;
        return;
    }
    std::string bytes;
    bool readable = fd >= 0;
    while (readable) {
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // The cap is checked before each append, so up to one chunk past 1 MiB is read; an
        // over-size file or a read error leaves readable false and is handled like a corrupt file.
        if (n <= 0 || bytes.size() > kMaxFileSize) {
            readable = n == 0;
            break;
        }
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    if (fd >= 0) ::close(fd);
    plist_t root = nullptr;
    // An empty file also leaves root null and is moved aside as corrupt.
    if (readable && !bytes.empty())
        plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    PlistPtr owner(root);
    // Only a dictionary root is accepted; any other root type takes the corrupt path below.
    if (root && plist_get_node_type(root) == PLIST_DICT) {
        if (auto v = fromPlist(root)) values_ = std::move(*v->dictionary());
        return;
    }
    fs::path aside = path_;
    aside += ".corrupt";
    // When the rename fails, ec holds the reason and the log says the file could not be moved
    // aside.
    fs::rename(path_, aside, ec);
    log::printf(log::Level::Error, "preferences file %s is unreadable or corrupt; using defaults%s%s",
                path_.c_str(), ec ? ", could not move it aside: " : ", kept as ",
                ec ? ec.message().c_str() : aside.c_str());
    dirty_ = true;
}

std::optional<Value> PlistPreferencesStore::copyAppValue(std::string_view key) const {
    if (const Value* v = values_.find(key)) return *v;
    return std::nullopt;
}

void PlistPreferencesStore::setAppValue(std::string_view key, std::optional<Value> value) {
    const Value* current = values_.find(key);
    if (value) {
        // A replacement is skipped only when equal and of the same type, so changing just a
        // value's type still marks the store dirty.
        if (current && *current == *value && current->type() == value->type()) return;
        values_.set(std::string(key), std::move(*value));
    } else {
        if (!current) return;
        values_.erase(key);
    }
    dirty_ = true;
}

bool PlistPreferencesStore::appSynchronize() {
    if (!dirty_) return true;
    // On failure dirty_ stays set, so the next call tries the write again.
    if (!write()) return false;
    dirty_ = false;
    return true;
}

bool PlistPreferencesStore::write() const {
    std::error_code ec;
    // Permissions become 0700 only on a directory created here; an existing one keeps its mode,
    // and ec reports errors from either call.
    if (fs::create_directories(directory_, ec))
        fs::permissions(directory_, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) {
        log::printf(log::Level::Error, "cannot create %s: %s", directory_.c_str(), ec.message().c_str());
        return false;
    }
    PlistPtr root(toPlist(Value(values_)));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    if (!xml) return false;
    std::unique_ptr<char, void (*)(char*)> xmlOwner(xml, plist_to_xml_free);

    std::string temp = (directory_ / ("." + path_.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());  // created 0600
    if (fd < 0) {
        log::printf(log::Level::Error, "cannot write %s: %s", path_.c_str(), std::strerror(errno));
        return false;
    }
    // fchmod sets 0600 explicitly on top of mkstemp's mode, and fsync makes the bytes durable
    // before the rename can expose them.
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && writeAll(fd, xml, length) && ::fsync(fd) == 0;
    // close always runs, and its failure also fails the write.
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), path_.c_str()) == 0;
    // errno is saved before unlink and logging can change it.
    const int saved = errno;
    if (!ok) {
        ::unlink(temp.c_str());
        log::printf(log::Level::Error, "cannot write %s: %s", path_.c_str(), std::strerror(saved));
        return false;
    }
    // Makes the rename itself durable.
    if (const int dirFd = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

}  // namespace skelv
