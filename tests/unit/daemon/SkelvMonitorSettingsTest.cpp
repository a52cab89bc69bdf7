/*
 * Tests the monitor's settings through an in-memory preferences store and a local control channel.
 * Missing or wrongly typed stored values load as defaults and are written back, and userDefaults
 * and isRunning are published on the channel. Start at launch and the Start, Stop and Update
 * Settings notifications are covered, including a restart only when the interval changes while
 * running. Malformed updates are rejected key by key, and reset clears only the store. Sockets
 * never open, so every counted post comes from the monitor's own state changes.
 */
#include <gtest/gtest.h>

#include "core/Log.hpp"
#include "ScriptedServiceSocket.hpp"
#include "daemon/SkelvMonitor.hpp"

using namespace skelv;
using namespace std::chrono_literals;

namespace {

// The nine keys stored and published; alreadyLaunch is the only one not taken from an update
// message.
const char* const kNineKeys[] = {"useCloudService", "serverAddress", "serverPort", "email",        "password",
                                 "name",            "startAtLaunch", "updateInterval", "alreadyLaunch"};

// A valid update carrying the eight message keys plus five enable flags that must be ignored.
// useCloudService is the number 1, a type the loader accepts for that key.
Dictionary fullUpdate() {
    return Dictionary{{"useCloudService", 1},       {"serverAddress", "10.0.0.2"}, {"serverPort", 9100},
                      {"email", "a@b.example"},     {"password", "pw"},            {"name", "Lab box"},
                      {"startAtLaunch", true},      {"updateInterval", 3},         {"enableCPUMonitor", true},
                      {"enableMemoryMonitor", true}, {"enableProcessMonitor", false},
                      {"enableDiskMonitor", true},  {"enableNetworkMonitor", true}};
}

// Seeds the store with stored and captures log lines from before construction, so messages written
// while loading settings are seen. model supplies the default name, and the store and channel
// pointers stay valid while monitor lives.
struct Daemon {
    asio::io_context context;
    // A server that never answers: connection attempts add no posts of their own.
    test::ScriptedSocketFactory sockets{context};
    InMemoryPreferencesStore* store = nullptr;
    LocalControlChannel* channel = nullptr;
    std::unique_ptr<SkelvMonitor> monitor;
    std::vector<std::string> logLines;

    explicit Daemon(Dictionary stored = {}, std::function<std::string()> model = [] { return "Mac14,2"; }) {
        log::setSink([this](log::Level, std::string_view line) { logLines.emplace_back(line); });
        SkelvMonitor::Dependencies deps;
        // The context is never run in these tests, so timers never fire whatever the unit.
        deps.intervalUnit = 5ms;
        auto s = std::make_unique<InMemoryPreferencesStore>(std::move(stored));
        store = s.get();
        deps.preferences = std::move(s);
        auto c = std::make_unique<LocalControlChannel>();
        channel = c.get();
        deps.controlChannel = std::move(c);
        deps.modelIdentifier = std::move(model);
        sockets.script.open = test::SocketScript::Open::Never;
        deps.socketFactory = sockets.factory();
        // Answers with an accepted server line, so a start with cloud use enabled gets as far as
        // making a socket.
        deps.fetch = [](const std::string&) { return HTTPFetchResult{true, 200, "127.0.0.1;9001;4.0", ""}; };
        monitor = std::make_unique<SkelvMonitor>(context, std::move(deps));
    }
    ~Daemon() { log::setSink({}); }

    // Dereferences without checks, relying on the monitor publishing userDefaults during
    // construction.
    const Dictionary& userDefaults() const { return *channel->objectForKey("userDefaults")->dictionary(); }
    int posts() const { return static_cast<int>(channel->posted.size()); }
};

}  // namespace

// An empty store is filled with all nine defaults, the name coming from the model identifier, then
// synchronized and published. This costs one post, and no error key exists yet; an empty model
// string gives the name Unknown Model.
TEST(SkelvMonitorSettings, EmptyStoreTakesDefaultsAndWritesAllNineBack) {
    Daemon d;
    const Dictionary expected{{"useCloudService", false}, {"serverAddress", "Server IP address"},
                              {"serverPort", 9001},       {"email", "Your email"},
                              {"password", ""},           {"name", "Mac14,2"},
                              {"startAtLaunch", false},   {"updateInterval", 3},
                              {"alreadyLaunch", false}};
    EXPECT_EQ(d.store->contents(), expected);
    EXPECT_EQ(d.userDefaults(), expected);
    EXPECT_GE(d.store->synchronizeCount, 1);
    EXPECT_EQ(*d.channel->objectForKey("isRunning"), Value(false));
    EXPECT_EQ(d.channel->objectForKey("error"), nullptr) << "no error before the first connection attempt";
    EXPECT_EQ(d.posts(), 1);

    Daemon noModel({}, [] { return std::string(); });
    EXPECT_EQ(noModel.monitor->name, Value("Unknown Model"));
}

// A wrongly typed stored value is replaced by its default in both the published and stored copies.
// An integer or a real is accepted under useCloudService and updateInterval, but a boolean is not,
// and a string of digits is not a number.
TEST(SkelvMonitorSettings, StoredValuesOfTheWrongTypeLoadAsDefaults) {
    struct Case {
        const char* key;
        Value stored;
        Value loaded;
    };
    const Case cases[] = {
        {"startAtLaunch", 1, false},                 // number under a boolean key
        {"useCloudService", true, false},            // boolean under a number key
        {"useCloudService", 1, 1},
        {"serverPort", "9002", 9001},                // digits, but a string
        {"serverPort", 9002, 9002},
        {"updateInterval", 2.0, 2.0},                // a real is a number
        {"updateInterval", false, 3},
        {"email", 5, "Your email"},
        {"name", Array{}, "Mac14,2"},
        {"alreadyLaunch", true, true},
        {"alreadyLaunch", "yes", false},
    };
    for (const Case& c : cases) {
        Daemon d(Dictionary{{c.key, c.stored}});
        const Value& loaded = *d.userDefaults().find(c.key);
        EXPECT_EQ(loaded, c.loaded) << c.key;
        EXPECT_EQ(loaded.type(), c.loaded.type()) << c.key;
        EXPECT_EQ(*d.store->contents().find(c.key), c.loaded) << c.key << " is written back";
    }
}

// startAtLaunch starts the monitor inside the constructor, adding a second post after the initial
// one.
TEST(SkelvMonitorSettings, StartAtLaunchStartsDuringConstructionAndPostsTwice) {
    Daemon d(Dictionary{{"startAtLaunch", true}, {"serverAddress", "127.0.0.1"}});
    EXPECT_TRUE(d.monitor->isRunning());
    EXPECT_EQ(d.posts(), 2);
    EXPECT_EQ(*d.channel->objectForKey("isRunning"), Value(true));
}

// Start and Stop each post once, and Stop also kills the timer and publishes alreadyLaunch as
// true. An unknown notification posts nothing.
TEST(SkelvMonitorSettings, StartAndStopNotifications) {
    Daemon d(Dictionary{{"serverAddress", "127.0.0.1"}});
    d.channel->deliver("Start");
    EXPECT_TRUE(d.monitor->isRunning());
    EXPECT_EQ(d.posts(), 2);
    d.channel->deliver("Stop");
    EXPECT_FALSE(d.monitor->isRunning());
    EXPECT_FALSE(d.monitor->hasLiveTimer());
    EXPECT_EQ(d.posts(), 3);
    EXPECT_EQ(*d.userDefaults().find("alreadyLaunch"), Value(true));
    d.channel->deliver("Something Else");
    EXPECT_EQ(d.posts(), 3);
    EXPECT_NE(std::find(d.logLines.begin(), d.logLines.end(), "recieved start notification"), d.logLines.end());
}

// While stopped, an update posts nothing. While running, only a changed updateInterval restarts
// the monitor, costing one post for the stop and one for the start, and other changes are stored
// without a restart.
TEST(SkelvMonitorSettings, UpdateSettingsRestartsOnlyOnAChangedIntervalWhileRunning) {
    Daemon d;
    d.channel->deliver("Update Settings", fullUpdate());
    EXPECT_EQ(d.posts(), 1) << "not running: nothing restarts";

    d.channel->deliver("Start");
    const int afterStart = d.posts();
    Dictionary sameInterval = fullUpdate();
    sameInterval.set("serverAddress", "10.0.0.3");
    d.channel->deliver("Update Settings", sameInterval);
    EXPECT_EQ(d.posts(), afterStart) << "unchanged interval: no restart, no post";
    EXPECT_EQ(*d.userDefaults().find("serverAddress"), Value("10.0.0.3"));

    Dictionary newInterval = fullUpdate();
    newInterval.set("updateInterval", 10);
    d.channel->deliver("Update Settings", newInterval);
    EXPECT_EQ(d.posts(), afterStart + 2) << "stop and start each post once";
    EXPECT_TRUE(d.monitor->isRunning());
    EXPECT_EQ(d.monitor->updateInterval, Value(10));
}

// Only the nine keys are published and stored, enable flags are dropped, and stored values keep
// the message's types. No log line may contain the password in quotes.
TEST(SkelvMonitorSettings, UpdateSettingsStoresEightKeysAndIgnoresEnableFlags) {
    Daemon d;
    d.channel->deliver("Update Settings", fullUpdate());
    const Dictionary& published = d.userDefaults();
    ASSERT_EQ(published.size(), 9u);
    for (const char* key : kNineKeys) EXPECT_TRUE(published.contains(key)) << key;
    EXPECT_FALSE(published.contains("enableCPUMonitor"));
    EXPECT_FALSE(d.store->contents().contains("enableCPUMonitor"));
    EXPECT_EQ(*d.store->contents().find("serverPort"), Value(9100));
    EXPECT_EQ(*d.store->contents().find("useCloudService"), Value(1));
    EXPECT_EQ(*d.store->contents().find("alreadyLaunch"), Value(false)) << "not part of the message";
    for (const std::string& line : d.logLines) EXPECT_EQ(line.find("\"pw\""), std::string::npos) << line;
}

// Each key is validated on its own: a missing or wrongly typed key keeps its previous value and
// logs exactly one line starting with Update Settings: and its name. Valid keys in the same
// message still apply, and an empty message changes nothing and does not start the monitor.
TEST(SkelvMonitorSettings, MalformedUpdateKeepsPreviousValuePerKey) {
    Daemon d;
    d.channel->deliver("Update Settings", fullUpdate());
    const Dictionary before = d.userDefaults();
    d.logLines.clear();

    Dictionary bad = fullUpdate();
    bad.erase("email");
    bad.set("serverPort", "80");
    bad.set("startAtLaunch", 0);
    bad.set("updateInterval", Dictionary{});
    bad.set("name", "Renamed");
    d.channel->deliver("Update Settings", bad);

    const Dictionary& after = d.userDefaults();
    ASSERT_EQ(after.size(), 9u);
    EXPECT_EQ(*after.find("email"), *before.find("email"));
    EXPECT_EQ(*after.find("serverPort"), *before.find("serverPort"));
    EXPECT_EQ(*after.find("startAtLaunch"), *before.find("startAtLaunch"));
    EXPECT_EQ(*after.find("updateInterval"), *before.find("updateInterval"));
    EXPECT_EQ(*after.find("name"), Value("Renamed"));
    for (const char* key : {"email", "serverPort", "startAtLaunch", "updateInterval"}) {
        const auto named = std::count_if(d.logLines.begin(), d.logLines.end(), [&](const std::string& l) {
            return l.find(std::string("Update Settings: ") + key + " ") == 0;
        });
        EXPECT_EQ(named, 1) << key;
    }

    d.channel->deliver("Update Settings", {});
    EXPECT_EQ(d.userDefaults().size(), 9u);
    EXPECT_FALSE(d.monitor->isRunning());
}

// resetPreferences empties the store but leaves the monitor's in-memory fields as they were.
TEST(SkelvMonitorSettings, ResetRemovesTheKeysButKeepsTheFields) {
    Daemon d;
    d.channel->deliver("Update Settings", fullUpdate());
    d.monitor->resetPreferences();
    EXPECT_TRUE(d.store->contents().empty());
    EXPECT_EQ(d.monitor->serverAddress, Value("10.0.0.2"));
}
