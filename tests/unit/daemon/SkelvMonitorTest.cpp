/*
 * Drives SkelvMonitor on a real io_context with three counting collectors, a 5 ms interval unit
 * and a scripted socket factory. It then checks the status dictionary the monitor publishes, the
 * snapshots it pushes and how long its timer lives. The collectors write one letter per call into
 * a shared string, so a test can read back which collector was asked for what, and in which order.
 * Snapshots arrive through the pushData callback and status changes through statusChanged, and the
 * fixture records both. The RepeatingTimer test uses a bare context with no monitor.
 */
#include <gtest/gtest.h>

#include "daemon/SkelvMonitor.hpp"
#include "ScriptedServiceSocket.hpp"

using namespace skelv;
using namespace std::chrono_literals;

namespace {

// Counters shared by every CountingMonitor in a fixture. order gets the lower-case tag for each
// getData call and the upper-case tag for each getAlerts call, so "aAb" means collector a was
// asked for data, then alerts, before b was asked for anything.
struct Calls {
    int data = 0;
    int alerts = 0;
    std::string order;
};

class CountingMonitor final : public DataMonitor {
public:
    CountingMonitor(Calls& calls, char tag, bool reports) : calls_(calls), tag_(tag), reports_(reports) {}
    // Counts the call and records the interval before checking reports_, so the call counts
    // include collectors that return nothing.
    std::optional<Dictionary> getData(float interval) override {
        ++calls_.data;
        calls_.order += tag_;
        lastInterval = interval;
        if (!reports_) return std::nullopt;
        // The key is "k" plus the tag, e.g. "ka" for tag 'a', which lets a test see which
        // collectors contributed to a snapshot's info.
        return Dictionary{{std::string("k") + tag_, Dictionary{{"v", 1}}}};
    }
    std::vector<Alert> getAlerts() override {
        ++calls_.alerts;
        // Shifts the tag within the alphabet, so 'a'..'c' become 'A'..'C'; this holds only for
        // lower-case tags.
        calls_.order += static_cast<char>(tag_ - 'a' + 'A');
        // Every call yields one alert, even from a collector that reports no data; its id is "id"
        // plus the tag.
        return {Alert("kind", std::string("id") + tag_, "m")};
    }
    float lastInterval = 0;

private:
    Calls& calls_;
    char tag_;
    bool reports_;
};

// Members are destroyed in reverse order, so monitor goes first while context, sockets, calls and
// the vectors its callbacks write into are still alive.
struct Fixture {
    asio::io_context context;
    test::ScriptedSocketFactory sockets{context};
    Calls calls;
    std::vector<Dictionary> pushed;
    int statusPosts = 0;
    std::unique_ptr<SkelvMonitor> monitor;

    Fixture() {
        SkelvMonitor::Dependencies deps;
        deps.monitors.push_back(std::make_unique<CountingMonitor>(calls, 'a', true));
        // Collector 'b' returns no data. This shows that a silent collector is left out of info
        // but is still polled for alerts.
        deps.monitors.push_back(std::make_unique<CountingMonitor>(calls, 'b', false));
        deps.monitors.push_back(std::make_unique<CountingMonitor>(calls, 'c', true));
        deps.intervalUnit = 5ms;
        // Both callbacks capture this, so the fixture must stay where it was constructed and never
        // be copied or moved.
        deps.pushData = [this](Dictionary d) { pushed.push_back(std::move(d)); };
        deps.statusChanged = [this] { ++statusPosts; };
        deps.socketFactory = sockets.factory();
        monitor = std::make_unique<SkelvMonitor>(context, std::move(deps));
        // A server that accepts every login.
        monitor->serverAddress = "127.0.0.1";
    }

    // Runs the loop until n snapshots were pushed (bounded so a fault cannot hang the test).
    void runUntilPushed(std::size_t n) {
        // At most 2000 slices of 50 ms, so a monitor that never pushes fails after about 100 s;
        // the loop stops as soon as n snapshots exist.
        for (int i = 0; i < 2000 && pushed.size() < n; ++i) context.run_one_for(50ms);
    }
};

}  // namespace

// Construction alone posts one status change: not running, nine user defaults, no error entry and
// no live timer.
TEST(SkelvMonitor, ConstructionPublishesAStoppedStatus) {
    Fixture f;
    const Dictionary& s = f.monitor->statusDictionnary();
    EXPECT_EQ(*s.find("isRunning"), Value(false));
    EXPECT_EQ(s.find("version")->toStringView(), "4.0_release04");
    EXPECT_EQ(s.find("userDefaults")->dictionary()->size(), 9u);
    EXPECT_FALSE(s.contains("error"));
    EXPECT_EQ(f.statusPosts, 1);
    EXPECT_FALSE(f.monitor->hasLiveTimer());
}

TEST(SkelvMonitor, TicksOnlyAfterAnIntervalAndNeverAfterStop) {
    Fixture f;
    f.monitor->start();
    EXPECT_TRUE(f.monitor->isRunning());
    EXPECT_EQ(*f.monitor->statusDictionnary().find("isRunning"), Value(true));
    // start posts a second status change on top of the one from construction.
    EXPECT_EQ(f.statusPosts, 2);
    // poll runs only handlers that are already ready, so right after start none of the collectors
    // has been called yet.
    f.context.poll();
    EXPECT_EQ(f.calls.data, 0) << "nothing is collected at second 0";

    f.runUntilPushed(2);
    ASSERT_EQ(f.pushed.size(), 2u);
    f.monitor->stop();
    EXPECT_FALSE(f.monitor->hasLiveTimer());
    // The data count is taken after stop; running the context 60 ms longer must not add a single
    // data call.
    const int afterStop = f.calls.data;
    f.context.run_for(60ms);
    EXPECT_EQ(f.calls.data, afterStop);
    EXPECT_EQ(*f.monitor->statusDictionnary().find("isRunning"), Value(false));
}

TEST(SkelvMonitor, SnapshotAsksEachCollectorDataThenAlertsInOrder) {
    Fixture f;
    f.monitor->start();
    f.runUntilPushed(1);
    f.monitor->stop();
    ASSERT_GE(f.pushed.size(), 1u);
    // Only the first six letters are checked, because a later tick may have added more before stop
    // ran.
    EXPECT_EQ(f.calls.order.substr(0, 6), "aAbBcC");
    const Dictionary& snap = f.pushed[0];
    // Each snapshot carries a date, an info dictionary merged from the collectors' results and an
    // alerts array.
    ASSERT_TRUE(snap.find("date") && snap.find("date")->isDate());
    const Dictionary* info = snap.find("info")->dictionary();
    EXPECT_TRUE(info->contains("ka"));
    EXPECT_FALSE(info->contains("kb")) << "a collector without data leaves its key out";
    EXPECT_TRUE(info->contains("kc"));
    const Array* alerts = snap.find("alerts")->array();
    // Three alerts, one per collector including the silent 'b', in collector order, so index 1 has
    // id "idb".
    ASSERT_EQ(alerts->size(), 3u);
    EXPECT_EQ(alerts->at(1).find("id")->toStringView(), "idb");
}

TEST(SkelvMonitor, SecondStartKeepsOneTimerAndRestartReplacesIt) {
    Fixture f;
    f.monitor->start();
    // A second start while running must not add a timer. The stop/start pair after it checks that
    // a restart gets a working timer again.
    f.monitor->start();
    EXPECT_TRUE(f.monitor->hasLiveTimer());
    f.monitor->stop();
    f.monitor->start();
    f.runUntilPushed(3);
    f.monitor->stop();
    // Each tick asks all three collectors once and pushes one snapshot, so data calls are three
    // times the number pushed, e.g. 3 snapshots and 9 calls. After a start, the alreadyLaunch user
    // default reads true.
    EXPECT_EQ(f.calls.data, static_cast<int>(f.pushed.size()) * 3);
    EXPECT_EQ(*f.monitor->statusDictionnary().find("userDefaults")->find("alreadyLaunch"), Value(true));
}

TEST(RepeatingTimer, InvalidatedTimerNeverFires) {
    asio::io_context context;
    int fired = 0;
    RepeatingTimer t(context, 1ms, [&] { ++fired; });
    t.invalidate();
    context.run_for(20ms);
    EXPECT_EQ(fired, 0);
    // Two 1 ms timers share one context, and stopper invalidates selfStopping from its own
    // callback. selfStopping may fire once or not at all, depending on which timer expires first,
    // but it must never fire again.
    RepeatingTimer selfStopping(context, 1ms, [&] { ++fired; });
    RepeatingTimer* p = &selfStopping;
    RepeatingTimer stopper(context, 1ms, [&] { p->invalidate(); });
    context.run_for(20ms);
    EXPECT_LE(fired, 1);
}
