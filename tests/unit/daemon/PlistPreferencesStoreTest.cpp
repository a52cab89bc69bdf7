/*
 * Tests the preferences store that keeps one domain's values in a plist file inside a given
 * directory. A second instance on the same directory must read back every value type. The tests
 * also check the permissions of the file and of a directory the store creates, and that unreadable
 * content is set aside as a .corrupt sibling. A failed save must keep the earlier file intact and
 * leave no temporary behind, and the default directory comes from the environment. Each test works
 * in its own mkdtemp directory, which is removed on exit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/Log.hpp"
#include "daemon/PlistPreferencesStore.hpp"

using namespace skelv;
namespace fs = std::filesystem;

namespace {

// Domain used by every store here; the tests that build the file path themselves expect the file
// to be this name plus .plist.
const char* const kDomain = "com.brevik.SkelvDaemon";

// mkdtemp replaces the trailing XXXXXX in place, hence the mutable string buffer; the destructor
// deletes the directory with all its contents.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string t = (fs::temp_directory_path() / "skelv-prefs-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

// Reads the file as raw bytes with no newline translation, so it can be compared byte for byte
// with what spit wrote.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream is flushed and closed at the end of the statement, so the bytes are on disk
// before the next line runs.
void spit(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Collects log lines for the object's lifetime so a test can count them; the destructor clears the
// sink by setting an empty function.
struct QuietLog {
    std::vector<std::string> lines;
    QuietLog() {
        log::setSink([this](log::Level, std::string_view l) { lines.emplace_back(l); });
    }
    ~QuietLog() { log::setSink({}); }
};

}  // namespace

// Writes a boolean, a value past 32 bits (2^40), a real, a non-ASCII string, a negative number and
// nested containers through one instance. It then reads them through a new one, so the values must
// come from disk, and compares both value and stored type.
TEST(PlistPreferencesStore, KeepsTypesAcrossInstancesInAPrivateFile) {
    TempDir dir;
    const Dictionary values{{"flag", true},  {"number", 1},        {"big", std::int64_t(1) << 40},
                            {"real", 2.5},   {"text", "pässword"}, {"negative", -7},
                            {"list", Array{1, "two"}}, {"nested", Dictionary{{"k", false}}}};
    {
        // The sub directory does not exist yet, so the store must create it, which the directory
        // permission check below relies on.
        PlistPreferencesStore store(dir.path / "sub", kDomain);
        for (const auto& [k, v] : values) store.setAppValue(k, v);
        ASSERT_TRUE(store.appSynchronize());
    }
    PlistPreferencesStore again(dir.path / "sub", kDomain);
    for (const auto& [k, v] : values) {
        auto loaded = again.copyAppValue(k);
        ASSERT_TRUE(loaded) << k;
        EXPECT_EQ(*loaded, v) << k;
        EXPECT_EQ(loaded->type(), v.type()) << k;
    }
    // The file must be exactly 0600, while the created directory only needs no group or other
    // bits.
    struct stat st {};
    ASSERT_EQ(::stat(again.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir.path / "sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << "a directory we create is private";

    // Passing nullopt removes the key; a third fresh instance proves the removal reached the file.
    again.setAppValue("flag", std::nullopt);
    ASSERT_TRUE(again.appSynchronize());
    EXPECT_FALSE(PlistPreferencesStore(dir.path / "sub", kDomain).copyAppValue("flag"));
}

// The cases are a truncated plist, non-plist bytes, a well-formed plist whose root is an array,
// and an empty file. Each must produce exactly one log line, a .corrupt copy identical to the bad
// bytes, an empty domain, and a working save afterwards.
TEST(PlistPreferencesStore, CorruptOrForeignFileIsSetAsideAndTheDomainStartsEmpty) {
    const std::string cases[] = {
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>serverPort</key><integer>9",  // torn
        "\x01\x02garbage",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><integer>1</integer></array></plist>",
        "",
    };
    for (const std::string& bytes : cases) {
        // A fresh directory per case keeps one case's .corrupt file out of the next.
        TempDir dir;
        const fs::path file = dir.path / (std::string(kDomain) + ".plist");
        spit(file, bytes);
        // Capture starts before the store is built, so the expected message is caught however
        // early the file is read.
        QuietLog log;
        PlistPreferencesStore store(dir.path, kDomain);
        EXPECT_FALSE(store.copyAppValue("serverPort"));
        EXPECT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(slurp(fs::path(file.string() + ".corrupt")), bytes) << "the bad file is kept as it was";
        store.setAppValue("serverPort", 9001);
        ASSERT_TRUE(store.appSynchronize());
        EXPECT_EQ(PlistPreferencesStore(dir.path, kDomain).copyAppValue("serverPort"), Value(9001));
    }
}

// A failed save must return false and keep the new value in memory. The last good file must stay
// as it was, and no temporary may survive, including one left by an earlier killed write.
TEST(PlistPreferencesStore, FailedWriteKeepsThePreviousFileAndLeavesNoTemporary) {
    TempDir dir;
    PlistPreferencesStore store(dir.path, kDomain);
    store.setAppValue("email", "old@example.com");
    ASSERT_TRUE(store.appSynchronize());
    // Byte snapshot of the good file, compared after it is moved back into place.
    const std::string before = slurp(store.path());

    // A leftover temporary from a write that was killed before its rename.
    spit(dir.path / ("." + std::string(kDomain) + ".plist.AbC123"), "<?xml");
    // Replacing the target by a non-empty directory makes the rename fail.
    fs::rename(store.path(), dir.path / "saved");
    // A rename of a regular file cannot replace a non-empty directory, so the save fails at its
    // final step.
    fs::create_directories(store.path() / "blocker");
    QuietLog log;
    store.setAppValue("email", "new@example.com");
    EXPECT_FALSE(store.appSynchronize());
    // Failure does not roll back memory: the unsaved value stays readable.
    EXPECT_EQ(store.copyAppValue("email"), Value("new@example.com"));
    // Removes the obstruction and restores the saved file, so the reopen below reads the last
    // successful write.
    fs::remove_all(store.path());
    fs::rename(dir.path / "saved", store.path());
    EXPECT_EQ(slurp(store.path()), before);

    PlistPreferencesStore reopened(dir.path, kDomain);
    EXPECT_EQ(reopened.copyAppValue("email"), Value("old@example.com"));
    std::vector<std::string> names;
    // The listing must hold only the plist: both temporaries are gone and the saved copy has been
    // moved back.
    for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{std::string(kDomain) + ".plist"});
}

// A set SKELV_PREFS_DIR is used as given; when unset and running as root, the default is
// /var/lib/skelv, and the non-root fallback is not checked.
TEST(PlistPreferencesStore, DefaultDirectoryHonoursTheEnvironment) {
    const char* saved = std::getenv("SKELV_PREFS_DIR");
    // Copies the value now, because setenv may invalidate the pointer getenv returned.
    const std::string keep = saved ? saved : "";
    ::setenv("SKELV_PREFS_DIR", "/tmp/elsewhere", 1);
    EXPECT_EQ(PlistPreferencesStore::defaultDirectory(), fs::path("/tmp/elsewhere"));
    ::unsetenv("SKELV_PREFS_DIR");
    if (::geteuid() == 0) {
        EXPECT_EQ(PlistPreferencesStore::defaultDirectory(), fs::path("/var/lib/skelv"));
    }
    // An originally unset variable stays unset after the test.
    if (saved) ::setenv("SKELV_PREFS_DIR", keep.c_str(), 1);
}
