/*
 * Tests SkelvMonitorClient's parsing of loose dictionaries, its change announcements to observers,
 * the in-place replacement in its alert map, and RateLimitedLog's throttling. Observers get a
 * "will" note before each key changes and a "did" note after it, and RecordingObserver keeps both
 * in order so the tests can compare whole sequences. The log tests route log::setSink into a local
 * vector and reset the sink before they return.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "core/Log.hpp"
#include "service/RateLimitedLog.hpp"
#include "service/SkelvMonitorClient.hpp"

namespace skelv {
namespace {

using ::testing::ElementsAre;

// When the "will" note for worstAlert arrives, this observer also saves the alert as it stands, so
// a test can see the value from before the change.
struct RecordingObserver : SkelvMonitorClientObserver {
    std::vector<std::string> notes;
    const Alert* worstSeenBefore = nullptr;
    void willChangeValueForKey(SkelvMonitorClient& c, std::string_view key) override {
        notes.push_back("will:" + std::string(key));
        if (key == "worstAlert") worstSeenBefore = c.worstAlert();
    }
    void didChangeValueForKey(SkelvMonitorClient&, std::string_view key) override {
        notes.push_back("did:" + std::string(key));
    }
};

// A non-string name and a non-dictionary metadata each read as empty, and an unknown key is
// ignored. Equality compares serials only, so a client with another name still counts as equal.
TEST(SkelvMonitorClient, FromAnEntryWithMissingOrWrongFields) {
    auto c = SkelvMonitorClient::initFromDictionnary(
        Dictionary{{"serial", "S"}, {"name", 5}, {"metadata", "not a dictionary"}, {"extra", 1}});
    EXPECT_EQ(c.serial(), "S");
    EXPECT_EQ(c.name(), "");
    EXPECT_TRUE(c.metadata().empty());
    EXPECT_FALSE(c.isConnected());
    EXPECT_FALSE(c.isInitialized());
    EXPECT_TRUE(c.alerts().empty());
    EXPECT_EQ(c, SkelvMonitorClient("S", "other"));
    EXPECT_FALSE(c == SkelvMonitorClient("T"));
}

TEST(SkelvMonitorClient, ChangesAreAnnouncedBeforeAndAfter) {
    SkelvMonitorClient c("S", "n");
    RecordingObserver o;
    c.addObserver(&o);
    // Adding the same observer a second time has no effect, so each note below appears once.
    c.addObserver(&o);  // once only
    c.updateInfoFromDictionnary(
        Dictionary{{"serial", "S"}, {"name", "m"}, {"metadata", Dictionary{{"k", 1}}}});
    // Each key gets its will/did pair in the order serial, name, metadata, even though the serial
    // itself did not change.
    EXPECT_THAT(o.notes, ElementsAre("will:serial", "did:serial", "will:name", "did:name", "will:metadata",
                                     "did:metadata"));
    EXPECT_EQ(c.name(), "m");
    EXPECT_EQ(c.metadata(), (Dictionary{{"k", 1}}));

    o.notes.clear();
    c.setAlerts({Alert(kSkelvAlertSMART, "a", "m")});
    // There were no alerts before, so worstAlert was still null at the "will" note.
    EXPECT_EQ(o.worstSeenBefore, nullptr);
    EXPECT_THAT(o.notes, ElementsAre("will:worstAlert", "did:worstAlert"));

    // Disconnecting empties the alerts, and that too is announced.
    o.notes.clear();
    // Disconnecting clears the alerts, and that change is announced after the isConnected pair.
    c.setIsConnected(false);
    EXPECT_THAT(o.notes,
                ElementsAre("will:isConnected", "did:isConnected", "will:worstAlert", "did:worstAlert"));
    EXPECT_NE(o.worstSeenBefore, nullptr);
    EXPECT_EQ(c.worstAlert(), nullptr);

    c.removeObserver(&o);
    o.notes.clear();
    c.setIsInitialized(true);
    EXPECT_TRUE(o.notes.empty());

    // The copy is taken after the observer was removed, and the observer is added back to the
    // original only, so the copy's change reaches nobody.
    SkelvMonitorClient copy = c;
    c.addObserver(&o);
    copy.setIsInitialized(false);
    EXPECT_TRUE(o.notes.empty());
}

// Alerts are matched by ID. Inserting "a" again replaces the first entry where it stands, with
// message "3", and "b" stays second.
TEST(SkelvMonitorClient, InsertAlertReplacesInPlace) {
    SkelvMonitorClient::AlertMap map;
    SkelvMonitorClient::insertAlert(map, Alert("k", "a", "1"));
    SkelvMonitorClient::insertAlert(map, Alert("k", "b", "2"));
    SkelvMonitorClient::insertAlert(map, Alert("k", "a", "3"));
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map[0], Alert("k", "a", "3"));
    EXPECT_EQ(map[1].alertID(), "b");
}

// Within 60 seconds of a line that was written, later lines are held back and counted. At t0+60
// "worse" is written with the count of 2.
TEST(RateLimitedLog, OneLinePerIntervalThenTheCountOfHeldBackLines) {
    std::vector<std::string> lines;
    log::setSink([&](log::Level, std::string_view l) { lines.emplace_back(l); });
    RateLimitedLog limited(std::chrono::seconds(60));
    // The times are passed in directly, so the test never waits on a real clock.
    RateLimitedLog::Clock::time_point t0{};
    EXPECT_TRUE(limited.log("bad", t0));
    EXPECT_FALSE(limited.log("bad", t0 + std::chrono::seconds(1)));
    EXPECT_FALSE(limited.log("bad", t0 + std::chrono::seconds(59)));
    EXPECT_TRUE(limited.log("worse", t0 + std::chrono::seconds(60)));
    log::setSink({});
    EXPECT_THAT(lines, ElementsAre("bad", "worse (2 more since the last report)"));
}

}  // namespace
}  // namespace skelv
