/*
 * Unit tests for Alert: the priority and display name each kind string maps to, the dictionary
 * form read by initWithDictionnary and written by dictionaryRepresentation, and which alert
 * worstAlert picks from a list.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/Alert.hpp"

using namespace skelv;

TEST(Alert, PriorityAndDisplayNameByKind) {
    struct Row {
        const char* kind;
        int priority;
        const char* name;
    };
    // A lower number is more severe; any kind other than the five exact strings, including a
    // lower-cased one or the empty string, gets 65535 and "Unknown".
    const Row rows[] = {
        {"kSkelvAlertSMART", 1, "HDD SMART"},
        {"kSkelvAlertHardware", 2, "Fan"},
        {"kSkelvAlertRouterConnection", 3, "Internet Connection"},
        {"kSkelvAlertProcessUsage", 4, "Process"},
        {"kSkelvAlertDiskUsage", 5, "Disk usage"},
        {"kskelvalertsmart", 65535, "Unknown"},  // case matters
        {"", 65535, "Unknown"},
    };
    for (const auto& r : rows) {
        // The id and message play no part in priority or display name.
        Alert a(r.kind, "id", "m");
        EXPECT_EQ(a.priority(), r.priority) << r.kind;
        EXPECT_EQ(a.localizedKind(), r.name) << r.kind;
    }
}

TEST(Alert, DictionaryFormRoundTripsAndDropsExtras) {
    // The extra x entry must be absent from dictionaryRepresentation, which holds only kind, id
    // and message.
    Dictionary d{{"kind", "kSkelvAlertDiskUsage"}, {"id", "alertDiskUsage_/"}, {"message", "full"}, {"x", 1}};
    auto a = Alert::initWithDictionnary(d);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->dictionaryRepresentation(),
              (Dictionary{{"kind", "kSkelvAlertDiskUsage"}, {"id", "alertDiskUsage_/"}, {"message", "full"}}));
}

TEST(Alert, IncompleteOrMistypedDictionaryYieldsNoAlert) {
    // A missing message, or an id that is an integer rather than a string, yields no alert at all
    // rather than a partial one.
    EXPECT_FALSE(Alert::initWithDictionnary(Dictionary{{"kind", "k"}, {"id", "i"}}));
    EXPECT_FALSE(Alert::initWithDictionnary(Dictionary{{"kind", "k"}, {"id", 1}, {"message", "m"}}));
}

TEST(Alert, WorstIsLowestPriorityFirstAmongEquals) {
    std::vector<Alert> none;
    EXPECT_EQ(worstAlert(none), nullptr);
    // Both process alerts have priority 4, so p1 wins by coming first; "other", at 65535, never
    // wins. The SMART alert added next has priority 1 and takes over.
    std::vector<Alert> v{{"kSkelvAlertDiskUsage", "d", ""},
                         {"kSkelvAlertProcessUsage", "p1", ""},
                         {"other", "o", ""},
                         {"kSkelvAlertProcessUsage", "p2", ""}};
    EXPECT_EQ(worstAlert(v)->alertID(), "p1");
    v.emplace_back("kSkelvAlertSMART", "s", "");
    EXPECT_EQ(worstAlert(v)->alertID(), "s");
}
