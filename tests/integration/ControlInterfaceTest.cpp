/*
 * Integration tests start a private bus and the daemon through DaemonHarness, then exercise the
 * daemon from outside. Status calls (GetAll, ObjectForKey) read its published state, Notification
 * signals (Start, Stop, Update Settings) change it, and libplist parses the stored settings file
 * to check that it is whole. The fixture's SetUp starts only the bus, so each test can write a
 * settings file before calling startDaemon(). Changes that follow a signal are awaited by polling
 * with waitUntil. A separate policy test runs a bus with a system-style configuration and checks
 * that another user is refused.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "DaemonHarness.hpp"
#include "LoopbackServers.hpp"

using namespace skelv::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// Builds a GVariant text dictionary for an Update Settings signal. The interval is spliced in as
// text. The enable* keys are included so tests can check that they are neither stored nor
// published.
std::string updateSettings(const std::string& interval, const std::string& address = "10.0.0.2",
                           int port = 9100) {
    return "{'useCloudService': <int32 0>, 'serverAddress': <'" + address +
           "'>, 'serverPort': <int32 " + std::to_string(port) + ">, 'email': <'admin@example.com'>, 'password': <'s3cret'>, "
           "'name': <'Rack 4'>, 'startAtLaunch': <false>, 'updateInterval': <int32 " + interval +
           ">, 'enableCPUMonitor': <true>, 'enableMemoryMonitor': <true>, 'enableProcessMonitor': <true>, "
           "'enableDiskMonitor': <false>, 'enableNetworkMonitor': <true>}";
}

/// Number of keys of the settings file's top dictionary, or -1 when it does not parse as one.
int plistKeyCount(const fs::path& file) {
    // A missing or empty file and a parse failure all leave root null and give -1, so a truncated
    // file counts as broken, not as having zero keys.
    const std::string bytes = readFile(file);
    plist_t root = nullptr;
    if (!bytes.empty()) plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root) return -1;
    // A root that parses but is not a dictionary also gives -1.
    const int n = plist_get_node_type(root) == PLIST_DICT ? static_cast<int>(plist_dict_get_size(root)) : -1;
    plist_free(root);
    return n;
}

class ControlInterface : public ::testing::Test {
protected:
    // Only the bus starts here. A test may write a settings file first and then call
    // startDaemon().
    void SetUp() override { h.startBus(); }

    // An ASSERT inside a helper returns only from the helper, so the calling test goes on after a
    // failed start.
    void startDaemon() { ASSERT_TRUE(h.startDaemon()) << h.daemonLog(); }

    // EXPECT rather than ASSERT, so a failed call still hands its output to the checks that
    // follow.
    std::string status() {
        const auto r = h.statusCall("GetAll");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    }

    // Polls GetAll until its text contains fragment, since the daemon applies signals after the
    // emit has already returned.
    bool waitForStatus(const std::string& fragment) {
        return waitUntil([&] { return contains(h.statusCall("GetAll").out, fragment); });
    }

    DaemonHarness h;
};

}  // namespace

// With no settings file, the daemon publishes the defaults and writes a file of 9 keys with mode
// 0600, readable and writable only by its owner.
TEST_F(ControlInterface, FirstRunOnAnEmptyStorePublishesAndStoresTheDefaults) {
    startDaemon();
    const std::string s = status();
    EXPECT_TRUE(contains(s, "'isRunning': <false>")) << s;
    EXPECT_TRUE(contains(s, "'serviceState': <int64 0>")) << s;
    EXPECT_TRUE(contains(s, "'version': <'4.0_release04'>")) << s;
    EXPECT_TRUE(contains(s, "'userDefaults': <{'useCloudService': <false>, 'serverAddress': <'Server IP address'>, "
                            "'serverPort': <int64 9001>, 'email': <'Your email'>, 'password': <''>, 'name': <'"))
        << s;
    EXPECT_TRUE(contains(s, "'startAtLaunch': <false>, 'updateInterval': <int64 3>, 'alreadyLaunch': <false>}>"))
        << s;

    // ObjectForKey answers a known key as a one-element tuple and fails with a NoSuchKey error for
    // an unknown one.
    const auto isRunning = h.statusCall("ObjectForKey", {"isRunning"});
    EXPECT_EQ(isRunning.out, "(<false>,)\n");
    const auto error = h.statusCall("ObjectForKey", {"error"});
    EXPECT_NE(error.exitCode, 0);
    EXPECT_TRUE(contains(error.err, "com.brevik.SkelvDaemon.Error.NoSuchKey")) << error.err;

    EXPECT_EQ(plistKeyCount(h.prefsFile()), 9);
    struct stat st {};
    ASSERT_EQ(::stat(h.prefsFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each stored value of the wrong type falls back to its default, while well-typed values such as
// email are kept. The file is then rewritten with the defaults in place.
TEST_F(ControlInterface, WronglyTypedStoredValuesLoadAsDefaultsAndAreRewritten) {
    std::ofstream(h.prefsFile()) << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>startAtLaunch</key><integer>1</integer>
<key>useCloudService</key><true/>
<key>serverPort</key><string>9002</string>
<key>email</key><string>kept@example.com</string>
</dict></plist>)";
    startDaemon();
    const std::string s = status();
    EXPECT_TRUE(contains(s, "'isRunning': <false>")) << "startAtLaunch 1 is a number, not a boolean";
    EXPECT_TRUE(contains(s, "'useCloudService': <false>")) << s;
    EXPECT_TRUE(contains(s, "'serverPort': <int64 9001>")) << s;
    EXPECT_TRUE(contains(s, "'email': <'kept@example.com'>")) << s;
    const std::string file = readFile(h.prefsFile());
    // Pinned to the writer's layout: a newline and a tab come before the value element.
    EXPECT_TRUE(contains(file, "<key>serverPort</key>\n\t<integer>9001</integer>")) << file;
    EXPECT_EQ(plistKeyCount(h.prefsFile()), 9);
}

// A file that does not parse is kept under a .corrupt name, the defaults apply, a fresh 9-key file
// is written, and the log mentions the corruption.
TEST_F(ControlInterface, CorruptStoreIsKeptAsideAndDefaultsApply) {
    std::ofstream(h.prefsFile()) << "<?xml version=\"1.0\"?><plist><dict><key>serverPort</key><integ";
    startDaemon();
    EXPECT_TRUE(contains(status(), "'serverPort': <int64 9001>"));
    EXPECT_TRUE(fs::exists(h.prefsFile().string() + ".corrupt"));
    EXPECT_EQ(plistKeyCount(h.prefsFile()), 9);
    EXPECT_TRUE(contains(h.daemonLog(), "corrupt")) << h.daemonLog();
}

// Counts Status Changed posts. Start gives 1, a settings change with the same interval gives none,
// and a changed interval gives two more (stop and start). Stop and the close of the pending
// connection give two more, for exactly 5.
TEST_F(ControlInterface, StartStopAndSettingsChangesPostStatusChangedAsSpecified) {
    // A server that accepts the connection and never answers: the connection
    // attempts stay pending and add no posts until they are closed.
    LoopbackServer silent(h.dir(), "silent", "skelv_test_server.py", {"--no-handshake"});
    const std::string port = std::to_string(silent.port());
    // The settings file points the daemon at the silent loopback server, so Start makes a
    // connection that stays pending.
    fs::create_directories(h.prefsDir());
    std::ofstream(h.prefsFile()) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
                                    "<key>serverAddress</key><string>127.0.0.1</string>\n"
                                    "<key>serverPort</key><integer>" << port << "</integer>\n</dict></plist>\n";
    startDaemon();
    h.startSignalMonitor();

    ASSERT_EQ(h.emitNotification("Start").exitCode, 0);
    ASSERT_TRUE(waitForStatus("'isRunning': <true>"));
    // The count must be exactly 1 right after Start, so monitoring has seen no post before it.
    ASSERT_TRUE(waitUntil([&] { return h.countStatusChanged() == 1; }));
    EXPECT_TRUE(contains(h.daemonLog(), "recieved start notification"));

    // Same interval while running: applied, no restart, no post.
    ASSERT_EQ(h.emitNotification("Update Settings", updateSettings("3", "127.0.0.1", silent.port())).exitCode, 0);
    ASSERT_TRUE(waitForStatus("'email': <'admin@example.com'>"));
    const std::string s = status();
    EXPECT_FALSE(contains(s, "enable")) << "the enable flags are neither stored nor published: " << s;
    // The port goes out as int32 and comes back as int64, so an integer of any width is accepted
    // as a number.
    EXPECT_TRUE(contains(s, "'serverPort': <int64 " + port + ">")) << "any integer type is a number: " << s;
    EXPECT_FALSE(contains(readFile(h.prefsFile()), "enable"));

    // Changed interval while running: stop and start, two posts.
    ASSERT_EQ(h.emitNotification("Update Settings", updateSettings("7", "127.0.0.1", silent.port())).exitCode, 0);
    ASSERT_TRUE(waitForStatus("'updateInterval': <int64 7>"));
    // Uses >= here because the exact check at 5 further on pins the total.
    EXPECT_TRUE(waitUntil([&] { return h.countStatusChanged() >= 3; }));
    EXPECT_TRUE(contains(status(), "'isRunning': <true>"));

    // Stop posts, and so does the end of the pending connection it closes.
    ASSERT_EQ(h.emitNotification("Stop").exitCode, 0);
    ASSERT_TRUE(waitForStatus("'isRunning': <false>"));
    ASSERT_TRUE(waitUntil([&] { return h.countStatusChanged() >= 5; })) << readFile(h.dir() / "monitor.out");
    // Signals from one sender arrive in order: had the unchanged interval posted, the
    // count would already be past 5 by the time the close's post is seen.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(h.countStatusChanged(), 5) << readFile(h.dir() / "monitor.out");
    EXPECT_TRUE(contains(status(), "'alreadyLaunch': <true>"));

    // Notifications for another object are not ours.
    ASSERT_EQ(h.emitNotification("Start", "@a{sv} {}", "com.example.Other").exitCode, 0);
    ASSERT_EQ(h.emitNotification("Stop").exitCode, 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(contains(status(), "'isRunning': <false>"));
}

// Bad notifications are logged per key and skipped. The daemon keeps running, keeps its earlier
// values and keeps a 9-key file.
TEST_F(ControlInterface, MalformedUpdateSettingsNeverStopsOrCorruptsTheDaemon) {
    startDaemon();
    ASSERT_EQ(h.emitNotification("Update Settings", updateSettings("3")).exitCode, 0);
    ASSERT_TRUE(waitForStatus("'serverAddress': <'10.0.0.2'>"));

    // Wrong types and missing keys: the previous values stay, one line per key.
    ASSERT_EQ(h.emitNotification("Update Settings",
                                 "{'serverPort': <'80'>, 'startAtLaunch': <int32 1>, 'updateInterval': "
                                 "<{'x': <1>}>, 'name': <'Renamed'>, 'email': <@as ['a', 'b']>}")
                  .exitCode,
              0);
    // The wrong signature altogether, and no arguments beyond the name.
    ASSERT_EQ(h.run({"gdbus", "emit", "--system", "--object-path", "/x", "--signal",
                     "com.brevik.SkelvDaemon.Notifications.Notification", "Update Settings",
                     "com.brevik.SkelvDaemon", "@as ['serverPort']"})
                  .exitCode,
              0);
    ASSERT_EQ(h.run({"gdbus", "emit", "--system", "--object-path", "/x", "--signal",
                     "com.brevik.SkelvDaemon.Notifications.Notification", "Update Settings"})
                  .exitCode,
              0);
    // An empty but well-typed dictionary is the last signal sent here.
    ASSERT_EQ(h.emitNotification("Update Settings", "@a{sv} {}").exitCode, 0);
    // Renamed comes from the mixed signal, whose well-typed keys are still applied. The pause lets
    // the signals sent after it be handled before the checks.
    ASSERT_TRUE(waitForStatus("'name': <'Renamed'>"));
    std::this_thread::sleep_for(200ms);

    ASSERT_TRUE(h.daemonRunning());
    const std::string s = status();
    // 9100 is the port updateSettings sends by default. It stays because the string '80' was
    // refused.
    EXPECT_TRUE(contains(s, "'serverPort': <int64 9100>")) << s;
    EXPECT_TRUE(contains(s, "'startAtLaunch': <false>")) << s;
    EXPECT_TRUE(contains(s, "'updateInterval': <int64 3>")) << s;
    EXPECT_TRUE(contains(s, "'email': <'admin@example.com'>")) << s;
    EXPECT_EQ(plistKeyCount(h.prefsFile()), 9);
    const std::string log = h.daemonLog();
    EXPECT_TRUE(contains(log, "Update Settings: serverPort is string, not a number")) << log;
    EXPECT_TRUE(contains(log, "Update Settings: startAtLaunch is integer, not a boolean")) << log;
    EXPECT_TRUE(contains(log, "ignoring a Notification signal")) << log;
    EXPECT_FALSE(contains(log, "s3cret")) << "the password never reaches the log";
}

// A second daemon cannot take the bus name, so it must exit with status 1 while the first keeps
// serving.
TEST_F(ControlInterface, ASecondDaemonFailsLoudlyInsteadOfRunningUnreachable) {
    startDaemon();
    const auto second = h.run({SKELVD_PATH});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_TRUE(contains(second.err, "cannot serve com.brevik.SkelvDaemon on the system bus")) << second.err;
    EXPECT_TRUE(h.daemonRunning());
    EXPECT_TRUE(contains(status(), "'version': <'4.0_release04'>"));
}

// Settings sent while running are stored and reloaded after a clean SIGTERM restart. Because
// startAtLaunch is false, the restarted daemon stays stopped.
TEST_F(ControlInterface, SettingsSurviveARestart) {
    startDaemon();
    ASSERT_EQ(h.emitNotification("Start").exitCode, 0);
    ASSERT_TRUE(waitForStatus("'isRunning': <true>"));
    ASSERT_EQ(h.emitNotification("Update Settings", updateSettings("3", "monitor.example")).exitCode, 0);
    ASSERT_TRUE(waitForStatus("'serverAddress': <'monitor.example'>"));
    EXPECT_EQ(h.stopDaemon(), 0) << "a clean exit on SIGTERM\n" << h.daemonLog();

    startDaemon();
    const std::string s = status();
    EXPECT_TRUE(contains(s, "'serverAddress': <'monitor.example'>")) << s;
    EXPECT_TRUE(contains(s, "'password': <'s3cret'>")) << s;
    EXPECT_TRUE(contains(s, "'alreadyLaunch': <true>")) << "saved by the settings change after the start";
    EXPECT_TRUE(contains(s, "'isRunning': <false>")) << "startAtLaunch is false";
}

TEST_F(ControlInterface, KillDuringWritesLeavesAWholeFile) {
    // Each round kills the daemon while settings writes are in flight; whatever
    // moment the kill hits, the file must be a whole, earlier or later, version.
    for (int round = 0; round < 6; ++round) {
        startDaemon();
        std::vector<std::thread> senders;
        for (int t = 0; t < 2; ++t)
            senders.emplace_back([&, t] {
                for (int i = 0; i < 6; ++i)
                    h.emitNotification("Update Settings", updateSettings("3", "host-" + std::to_string(t * 10 + i)));
            });
        // The kill delay grows by 35 ms each round, from 40 ms to 215 ms, so kills land at
        // different points among the writes.
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + 35 * round));
        h.killDaemon();
        // Senders are joined after the kill, so some of their signals go out while no daemon is
        // running.
        for (auto& s : senders) s.join();
        // Nine keys means the file parsed as a whole dictionary, whichever write it holds. A torn
        // write would give -1.
        EXPECT_EQ(plistKeyCount(h.prefsFile()), 9) << "round " << round << ":\n" << readFile(h.prefsFile());
    }
    startDaemon();
    // The final start must find a file that parses (no .corrupt copy) and nothing but the settings
    // file in the directory.
    EXPECT_FALSE(fs::exists(h.prefsFile().string() + ".corrupt"));
    for (const auto& e : fs::directory_iterator(h.prefsDir()))
        EXPECT_EQ(e.path().filename(), "com.brevik.SkelvDaemon.plist") << "no temporary is left behind";
}

// The exit codes skelvctl must give are 1 when the daemon is absent, 2 for a setting rejected
// before sending, and 0 on success.
TEST_F(ControlInterface, SkelvctlReadsAndControlsTheDaemon) {
    const auto absent = h.skelvctl({"status"});
    EXPECT_EQ(absent.exitCode, 1);
    EXPECT_EQ(absent.err, "skelvctl: skelvd is not running (com.brevik.SkelvDaemon is not on the system bus)\n");

    startDaemon();
    auto st = h.skelvctl({"status"});
    ASSERT_EQ(st.exitCode, 0) << st.err;
    EXPECT_TRUE(contains(st.out, "running:        no\n")) << st.out;
    EXPECT_TRUE(contains(st.out, "version:        4.0_release04\n")) << st.out;
    EXPECT_TRUE(contains(st.out, "last error:     (no connection attempt yet)\n")) << st.out;

    // Rejected before anything is sent.
    const auto unknown = h.skelvctl({"set", "serverAddress=a.example", "colour=blue"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_TRUE(contains(unknown.err, "unknown setting \"colour\"")) << unknown.err;
    const auto badPort = h.skelvctl({"set", "serverPort=70000"});
    EXPECT_EQ(badPort.exitCode, 2);
    EXPECT_TRUE(contains(badPort.err, "bad value for serverPort")) << badPort.err;
    // A rejected set sends nothing, so even its valid serverAddress value never reaches the
    // daemon's log.
    EXPECT_FALSE(contains(h.daemonLog(), "a.example"));

    // Loopback: "start" below makes a real connection attempt.
    const auto set = h.skelvctl({"set", "serverAddress=localhost", "password=hunter2", "useCloudService=false"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    st = h.skelvctl({"status"});
    EXPECT_TRUE(contains(st.out, "serverAddress    localhost\n")) << st.out;
    EXPECT_TRUE(contains(st.out, "password         ********\n")) << st.out;
    EXPECT_FALSE(contains(st.out, "hunter2"));

    // The JSON output is compact, with no space after each colon.
    const auto json = h.skelvctl({"status", "--json"});
    ASSERT_EQ(json.exitCode, 0);
    EXPECT_TRUE(contains(json.out, "\"isRunning\":false")) << json.out;
    EXPECT_TRUE(contains(json.out, "\"serverPort\":9001")) << json.out;

    ChildProcess watch;
    watch.start({SKELVCTL_PATH, "watch"}, h.environment(), h.dir() / "watch.out", h.dir() / "watch.err");
    std::this_thread::sleep_for(300ms);  // lets watch subscribe; a late start only loses lines
    ASSERT_EQ(h.skelvctl({"start"}).exitCode, 0);
    EXPECT_TRUE(contains(status(), "'isRunning': <true>"));
    // A second start succeeds with a message on stdout instead of starting again.
    EXPECT_EQ(h.skelvctl({"start"}).out, "skelvd is already running\n");
    ASSERT_EQ(h.skelvctl({"stop"}).exitCode, 0);
    // watch prints a line for each Status Changed post, so both the start post and the stop post
    // must appear.
    EXPECT_TRUE(waitUntil([&] {
        const std::string w = readFile(h.dir() / "watch.out");
        return contains(w, "Status Changed running=yes") && contains(w, "Status Changed running=no");
    })) << readFile(h.dir() / "watch.out") << readFile(h.dir() / "watch.err");

    h.stopDaemon();
    // When the daemon stops, watch reports that it left the bus. A stop sent after that exits with
    // 1, the same as with no daemon.
    EXPECT_TRUE(waitUntil([&] { return contains(readFile(h.dir() / "watch.out"), "skelvd left the bus"); }))
        << readFile(h.dir() / "watch.out");
    watch.stop();
    EXPECT_EQ(h.skelvctl({"stop"}).exitCode, 1);
}

// Runs a bus with a restrictive default policy plus the packaged policy file. It checks that user
// nobody can neither read Status nor start the service with a signal, while root still can.
// Without root and runuser the test is skipped.
TEST(ControlPolicy, SystemPolicyKeepsOtherUsersOut) {
    if (::geteuid() != 0 || ::access("/usr/sbin/runuser", X_OK) != 0) GTEST_SKIP() << "needs root and runuser";
    DaemonHarness h;
    const fs::path conf = h.dir() / "system-like.conf";
    std::ofstream(conf) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
  </policy>
  <include>)" << SKELV_SOURCE_DIR << R"(/packaging/com.brevik.SkelvDaemon.conf</include>
</busconfig>
)";
    h.startBus(conf);
    // Adds search permission for others on the test directory, so processes run as nobody can
    // reach paths inside it.
    fs::permissions(h.dir(), fs::perms::others_exec, fs::perm_options::add);
    ASSERT_TRUE(h.startDaemon()) << h.daemonLog();
    auto status = [&] { return h.statusCall("GetAll").out; };
    auto asNobody = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"runuser", "-u", "nobody", "--"});
        return h.run(argv);
    };
    const auto read = asNobody({"gdbus", "call", "--system", "--dest", "com.brevik.SkelvDaemon", "--object-path",
                                "/com/brevik/SkelvDaemon", "--method",
                                "com.brevik.SkelvDaemon.Status.ObjectForKey", "userDefaults"});
    EXPECT_NE(read.exitCode, 0);
    EXPECT_TRUE(contains(read.err, "AccessDenied")) << read.err;
    // The result is not checked, since the emit itself may succeed. What matters is that the
    // daemon ignores the signal, which the last check shows.
    asNobody({"gdbus", "emit", "--system", "--object-path", "/x", "--signal",
              "com.brevik.SkelvDaemon.Notifications.Notification", "Start", "com.brevik.SkelvDaemon", "@a{sv} {}"});
    // Waiting for root's change gives the earlier signal from nobody time to arrive before
    // isRunning is read.
    ASSERT_EQ(h.emitNotification("Update Settings", updateSettings("3", "after-nobody")).exitCode, 0);
    ASSERT_TRUE(waitUntil([&] { return contains(status(), "'serverAddress': <'after-nobody'>"); }))
        << "root may send";
    EXPECT_TRUE(contains(status(), "'isRunning': <false>")) << "the Start from another user was dropped";
}
