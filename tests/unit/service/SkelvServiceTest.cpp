/*
 * Checks SkelvService by driving its socket callbacks by hand against fake sockets from a
 * FakeSocketFactory, then reading back the service state, the archives each socket sent, the
 * delegate's reports and the captured log lines. ServiceTest builds the service on the factory's
 * sockets with a recording delegate, and its helpers connect as a monitor, open the socket and
 * answer the login, so each test starts from a known state. Server traffic is made with
 * SkelvService::archivedMessage and handed to didReceiveMessage, the same entry a socket would
 * use. RosterTest adds a logged-in viewer and follows how joins, leaves, lists and pushes change
 * the clients reachable through monitorBySerial.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeServiceSocket.hpp"
#include "core/KeyedArchive.hpp"
#include "core/Log.hpp"
#include "service/SkelvService.hpp"

namespace skelv {
namespace {

using test::FakeServiceSocket;
using test::FakeSocketFactory;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A null client prints as "none", so expectations such as "leave:none" show that a report carried
// no client at all.
std::string serialOf(const SkelvMonitorClientRef& c) {
    return c ? c->serial() : "none";
}

/// Writes every report as one short line, in order.
struct RecordingDelegate : SkelvServiceDelegate {
    // One string per delegate call, in call order, for example "newAlert:a@M1"; tests match it
    // with ElementsAre.
    std::vector<std::string> events;
    // The service state at the moment of each report, kept index for index with events.
    std::vector<std::int64_t> statesSeen;
    // Payload of the latest didRecievedData call; each data report overwrites it.
    Value lastData;
    // Payload of the latest didRecievedRecords call; each records report overwrites it.
    Value lastRecords;

    // Pushes the event and the current state together so the two vectors always stay the same
    // length.
    void note(SkelvService& s, std::string e) {
        events.push_back(std::move(e));
        statesSeen.push_back(s.state());
    }
    void serviceDidConnect(SkelvService& s) override { note(s, "connect"); }
    void serviceDidFailToConnect(SkelvService& s) override { note(s, "fail"); }
    void serviceDidAuthenticate(SkelvService& s) override { note(s, "auth"); }
    void didFailToAuthenticateWithError(SkelvService& s, const std::string& d) override {
        note(s, "authError:" + d);
    }
    void serviceDidClose(SkelvService& s) override { note(s, "close"); }
    // Every serial is followed by a comma, so a list of A then B reads "list:A,B," and an empty
    // list reads "list:".
    void didRecievedMonitorList(SkelvService& s, const std::vector<SkelvMonitorClientRef>& list) override {
        std::string e = "list:";
        for (const auto& c : list) e += serialOf(c) + ",";
        note(s, e);
    }
    void monitorDidConnect(SkelvService& s, const SkelvMonitorClientRef& c) override {
        note(s, "join:" + serialOf(c));
    }
    void monitorDidDisconnect(SkelvService& s, const SkelvMonitorClientRef& c) override {
        note(s, "leave:" + serialOf(c));
    }
    void didRecievedRecords(SkelvService& s, const Value& records, const SkelvMonitorClientRef& c) override {
        lastRecords = records;
        note(s, "records:" + serialOf(c));
    }
    void didRecievedData(SkelvService& s, const Value& record, const SkelvMonitorClientRef& c) override {
        lastData = record;
        note(s, "data:" + serialOf(c));
    }
    void hasNewAlert(SkelvService& s, const Alert& a, const SkelvMonitorClientRef& c) override {
        note(s, "newAlert:" + a.alertID() + "@" + serialOf(c));
    }
};

// Installs a log sink for its lifetime that keeps each line. As the first member of ServiceTest it
// is built before the service and destroyed after it, so lines logged while the service is torn
// down are still caught.
struct LogCapture {
    std::vector<std::string> lines;
    LogCapture() {
        log::setSink([this](log::Level, std::string_view l) { lines.emplace_back(l); });
    }
    // Setting an empty sink stops later log lines from calling into this destroyed object.
    ~LogCapture() { log::setSink({}); }
    // Counts lines that contain part at least once, not the number of occurrences.
    int count(std::string_view part) const {
        int n = 0;
        for (const auto& l : lines) n += l.find(part) != std::string::npos;
        return n;
    }
};

// Built fresh on each call so the login record and the expected dictionary can be compared by
// value.
Dictionary metadata() {
    return Dictionary{{"updateInterval", 3}, {"model", "Standard PC (Q35 + ICH9, 2009)"}, {"routerIP", ""}};
}

// Member order matters: factory is declared before service because the service constructor takes
// factory.factory().
class ServiceTest : public ::testing::Test {
protected:
    ServiceTest() : service(factory.factory()) { service.setDelegate(&delegate); }

    // Starts a monitor connection and returns the socket the factory made for it; nothing is sent
    // until didOpen is called.
    FakeServiceSocket& connectMonitor() {
        service.connectAsMonitorTo(ServiceURLRequest{"ws://127.0.0.1:9001", {}, 60}, "a@b.c", "pw", "Desk",
                                   "SER1", metadata());
        return factory.last();
    }
    // Opens the socket and answers the login, leaving the service Connected with an empty roster.
    FakeServiceSocket& loggedIn() {
        FakeServiceSocket& s = connectMonitor();
        service.didOpen(s);
        receive(s, "login:success", {});
        return s;
    }
    // Archives the event and info as the server would and delivers them with the text flag false;
    // a true flag is treated as a text message and dropped.
    void receive(FakeServiceSocket& s, std::string event, Dictionary info) {
        service.didReceiveMessage(s, SkelvService::archivedMessage(std::move(event), std::move(info)), false);
    }

    LogCapture logs;
    FakeSocketFactory factory;
    RecordingDelegate delegate;
    SkelvService service;
};

// The login record goes out only after didOpen, as the single first message, and the service stays
// Connecting until the server answers it.
TEST_F(ServiceTest, MonitorLoginRecordIsTheFirstMessageAfterOpen) {
    EXPECT_EQ(service.state(), SkelvServiceStateDisconnected);
    FakeServiceSocket& s = connectMonitor();
    EXPECT_EQ(s.request.url, "ws://127.0.0.1:9001");
    EXPECT_EQ(s.openCalls, 1);
    EXPECT_EQ(s.delegate, &service);
    EXPECT_EQ(service.state(), SkelvServiceStateConnecting);
    // Before the handshake completes there must be nothing queued on the socket.
    EXPECT_TRUE(s.sent.empty());

    service.didOpen(s);
    EXPECT_THAT(delegate.events, ElementsAre("connect"));
    // An open socket alone does not make the service Connected; that waits for login:success.
    EXPECT_EQ(service.state(), SkelvServiceStateConnecting);
    ASSERT_EQ(s.sent.size(), 1u);
    Dictionary m = s.sentMessage(0);
    // The message holds exactly two entries, the event name and its info dictionary.
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(m.find("event")->toStringView(), "login:auth");
    const Dictionary& info = *m.find("info")->dictionary();
    Dictionary expected{{"email", "a@b.c"}, {"serial", "SER1"},  {"name", "Desk"},
                        {"password", "pw"}, {"kind", "monitor"}, {"metadata", metadata()}};
    EXPECT_EQ(info, expected);
    EXPECT_EQ(logs.count("The websocket handshake completed and is now open!"), 1);
    EXPECT_EQ(logs.count("Sending authenticate information, waiting for server reply..."), 1);
}

// Viewer logins carry only email, password and kind. Both cases run on the same service, so the
// second connect replaces the first socket.
TEST_F(ServiceTest, ViewerLoginRecordsHaveThreeEntries) {
    struct Case {
        bool light;
        const char* kind;
    };
    for (Case c : {Case{false, "viewer"}, Case{true, "lightViewer"}}) {
        ServiceURLRequest r{"ws://127.0.0.1:1", {}, 60};
        if (c.light)
            service.connectAsLightViewer(r, "v@x", "secret");
        else
            service.connectAsViewer(r, "v@x", "secret");
        FakeServiceSocket& s = factory.last();
        service.didOpen(s);
        Dictionary info = *s.sentMessage(0).find("info")->dictionary();
        // The kind is streamed into the failure message so a mismatch names the case that failed.
        EXPECT_EQ(info, (Dictionary{{"email", "v@x"}, {"password", "secret"}, {"kind", c.kind}})) << c.kind;
    }
}

// A successful login creates an empty roster, pushData wraps the snapshot as a monitor:push
// message, and a close from the server drops the roster and reports close.
TEST_F(ServiceTest, LoginSuccessThenPushThenServerClose) {
    FakeServiceSocket& s = connectMonitor();
    EXPECT_EQ(service.monitorBySerial(), nullptr);
    service.didOpen(s);
    receive(s, "login:success", {});
    EXPECT_EQ(service.state(), SkelvServiceStateConnected);
    ASSERT_NE(service.monitorBySerial(), nullptr);
    EXPECT_TRUE(service.monitorBySerial()->empty());
    EXPECT_EQ(logs.count("Login succeed!"), 1);

    Dictionary snapshot{{"date", Date{1.5}}, {"info", Dictionary{}}, {"alerts", Array{}}};
    service.pushData(snapshot);
    ASSERT_EQ(s.sent.size(), 2u);
    EXPECT_EQ(s.sentMessage(1), (Dictionary{{"event", "monitor:push"}, {"info", snapshot}}));

    // wasClean false is logged as "NO", as the expected line below shows.
    service.didCloseWithCode(s, 1001, "going away", false);
    EXPECT_EQ(service.state(), SkelvServiceStateDisconnected);
    EXPECT_EQ(service.monitorBySerial(), nullptr);
    EXPECT_THAT(delegate.events, ElementsAre("connect", "auth", "close"));
    EXPECT_EQ(logs.count("The websocket closed with code: 1001, reason: going away, wasClean: NO"), 1);
}

// Login errors use the server's description when it is a string; a missing description or a number
// such as 42 gives kGenericLoginErrorText.
TEST_F(ServiceTest, LoginErrorClosesAndReportsTheDescriptionOnce) {
    struct Case {
        Dictionary info;
        std::string expected;
    };
    const Case cases[] = {
        {Dictionary{{"description", "Wrong password"}}, "Wrong password"},
        {Dictionary{}, SkelvService::kGenericLoginErrorText},
        {Dictionary{{"description", 42}}, SkelvService::kGenericLoginErrorText},
    };
    // Each case connects again on the same service, so reconnecting after a failed login is
    // covered too.
    for (const Case& c : cases) {
        delegate.events.clear();
        FakeServiceSocket& s = connectMonitor();
        service.didOpen(s);
        receive(s, "login:error", c.info);
        EXPECT_EQ(service.state(), SkelvServiceStateDisconnected);
        // The service closes the socket itself on a login error; the close report comes only once
        // the socket confirms it.
        EXPECT_EQ(s.closeCalls, 1);
        // A second answer to a login that is no longer pending changes nothing.
        receive(s, "login:error", c.info);
        receive(s, "login:success", {});
        EXPECT_EQ(service.state(), SkelvServiceStateDisconnected);
        service.didCloseWithCode(s, 1000, "", true);
        EXPECT_THAT(delegate.events, ElementsAre("connect", "authError:" + c.expected, "close"));
    }
    // One "Login failed!" line per case: the repeated answers in each case logged nothing more.
    EXPECT_EQ(logs.count("Login failed!"), 3);
}

// Stage 0 fails while Connecting, stage 1 after disconnect moved the service to Disconnecting,
// stage 2 after login; every stage must end Disconnected, with no roster and "fail" as the last
// report.
TEST_F(ServiceTest, SocketFailureFromEveryStateEndsDisconnectedWithoutRoster) {
    for (int stage = 0; stage < 3; ++stage) {
        delegate.events.clear();
        FakeServiceSocket& s = stage == 2 ? loggedIn() : connectMonitor();
        if (stage == 1) service.disconnect();
        service.didFailWithError(s, "Connection refused");
        EXPECT_EQ(service.state(), SkelvServiceStateDisconnected) << stage;
        EXPECT_EQ(service.monitorBySerial(), nullptr);
        EXPECT_EQ(delegate.events.back(), "fail");
    }
    EXPECT_EQ(logs.count("The websocket handshake/connection failed with an error: Connection refused"), 3);
}

// disconnect only asks the socket to close and waits in Disconnecting; the close callback is what
// moves the service to Disconnected.
TEST_F(ServiceTest, DisconnectWaitsForTheClose) {
    FakeServiceSocket& s = loggedIn();
    service.disconnect();
    EXPECT_EQ(service.state(), SkelvServiceStateDisconnecting);
    EXPECT_EQ(s.closeCalls, 1);
    service.didCloseWithCode(s, 1000, "", true);
    EXPECT_EQ(service.state(), SkelvServiceStateDisconnected);
    EXPECT_EQ(delegate.events.back(), "close");
}

// With no socket, or after the server already closed it, disconnect keeps the state and never
// calls close on the socket.
TEST_F(ServiceTest, DisconnectWithNothingOpenStaysDisconnected) {
    service.disconnect();  // never connected
    EXPECT_EQ(service.state(), SkelvServiceStateDisconnected);
    FakeServiceSocket& s = loggedIn();
    service.didCloseWithCode(s, 1006, "", false);
    service.disconnect();  // the server already dropped us
    EXPECT_EQ(service.state(), SkelvServiceStateDisconnected);
    EXPECT_EQ(s.closeCalls, 0);
}

// A second connect detaches the old socket, clearing its delegate without closing it, and any
// later callback from that socket is ignored: no report, no login sent and no state change.
TEST_F(ServiceTest, CallbacksOfAReplacedSocketAreIgnored) {
    FakeServiceSocket& old = connectMonitor();
    FakeServiceSocket& current = connectMonitor();
    EXPECT_EQ(old.delegate, nullptr);
    EXPECT_EQ(old.closeCalls, 0);
    delegate.events.clear();

    service.didOpen(old);
    service.didReceiveMessage(old, SkelvService::archivedMessage("login:success", {}), false);
    service.didFailWithError(old, "late failure");
    service.didCloseWithCode(old, 1006, "", false);
    EXPECT_TRUE(delegate.events.empty());
    EXPECT_TRUE(old.sent.empty());
    // The service still waits on the current socket, which has not opened yet.
    EXPECT_EQ(service.state(), SkelvServiceStateConnecting);

    service.didOpen(current);
    EXPECT_THAT(delegate.events, ElementsAre("connect"));
}

// Payloads that are not a dictionary archive are dropped without reaching the delegate, changing
// state or closing the socket.
TEST_F(ServiceTest, GarbageIsDroppedWithOneLogLine) {
    FakeServiceSocket& s = loggedIn();
    delegate.events.clear();
    // A 1024-byte limit makes the 2048-byte payload below too big.
    service.setMaximumMessageSize(1024);
    const Data text{'h', 'i'};
    const Data notAnArchive{0x00, 0xff, 0x13, 0x37, 'b', 'p'};
    // A valid archive whose root is an array, so it decodes but is not a dictionary.
    const Data notADictionary = encodeKeyedArchive(Value(Array{Value("login:error")}));
    const Data huge(2048, 0x41);
    service.didReceiveMessage(s, text, true);
    service.didReceiveMessage(s, notAnArchive, false);
    service.didReceiveMessage(s, notADictionary, false);
    service.didReceiveMessage(s, huge, false);
    service.didReceiveMessage(s, {}, false);
    // Dictionaries that name no known event are not garbage, just ignored.
    receive(s, "chat:hello", {});
    // A dictionary with no event entry is ignored like an unknown event.
    service.didReceiveMessage(s, encodeKeyedArchive(Value(Dictionary{{"info", Dictionary{}}})), false);
    // A non-string event is ignored as well.
    service.didReceiveMessage(s, encodeKeyedArchive(Value(Dictionary{{"event", 7}})), false);

    EXPECT_TRUE(delegate.events.empty());
    EXPECT_EQ(service.state(), SkelvServiceStateConnected);
    EXPECT_EQ(s.closeCalls, 0);
    // Exactly one line contains this text, and the last captured line mentions the text message.
    EXPECT_EQ(logs.count("Dropped a message from the server"), 1);
    EXPECT_THAT(logs.lines.back(), HasSubstr("text message"));
}

// A delegate that overrides nothing and a null delegate must both survive joins, pushes, a login
// error and a close.
TEST_F(ServiceTest, ADelegateWithoutMethodsAndNoDelegateAtAllAreFine) {
    SkelvServiceDelegate silent;
    for (SkelvServiceDelegate* d : {&silent, static_cast<SkelvServiceDelegate*>(nullptr)}) {
        service.setDelegate(d);
        FakeServiceSocket& s = loggedIn();
        receive(s, "presence:monitor_list", Dictionary{{"monitors", Array{Dictionary{{"serial", "M"}}}}});
        receive(s, "monitor:push", Dictionary{{"serial", "M"}, {"alerts", Array{}}});
        receive(s, "login:error", {});
        service.didCloseWithCode(s, 1000, "", true);
        EXPECT_EQ(service.state(), SkelvServiceStateDisconnected);
    }
}

// The destructor clears the socket's delegate pointer, so a socket kept alive elsewhere through
// the shared_ptr no longer points at the destroyed service.
TEST_F(ServiceTest, DestroyedServiceDetachesItsSocket) {
    FakeSocketFactory f;
    std::shared_ptr<FakeServiceSocket> kept;
    {
        SkelvService local(f.factory());
        local.connectAsViewer(ServiceURLRequest{"ws://127.0.0.1:2", {}, 60}, "e", "p");
        kept = f.made.back();
        EXPECT_EQ(kept->delegate, &local);
    }
    EXPECT_EQ(kept->delegate, nullptr);
}

// When the factory returns no socket, connect reports "fail" at once and the service stays
// Disconnected.
TEST_F(ServiceTest, NoSocketForTheRequestIsAFailedConnection) {
    SkelvService local([](const ServiceURLRequest&) { return std::shared_ptr<ServiceSocket>(); });
    local.setDelegate(&delegate);
    local.connectAsViewer(ServiceURLRequest{"ws://bad host:1", {}, 60}, "e", "p");
    EXPECT_EQ(local.state(), SkelvServiceStateDisconnected);
    EXPECT_THAT(delegate.events, ElementsAre("fail"));
    local.pushData({});  // nothing to send on; must not crash
}

// ---- Roster of a viewer connection ----

Dictionary alertDict(const char* kind, const char* id) {
    // The message is built from the id, for example "about a", so different alerts carry different
    // text.
    return Dictionary{{"kind", kind}, {"id", id}, {"message", std::string("about ") + id}};
}
// A join or list entry; the name defaults to "n" and the metadata always holds a model.
Dictionary entry(const char* serial, const char* name = "n") {
    return Dictionary{{"serial", serial}, {"name", name}, {"metadata", Dictionary{{"model", "PC"}}}};
}
// A monitor:push payload; record defaults to "rec" and ends up in delegate.lastData.
Dictionary push(const char* serial, Array alerts, Value record = Value("rec")) {
    return Dictionary{{"serial", serial}, {"alerts", std::move(alerts)}, {"record", std::move(record)}};
}

// s is bound in the constructor to a logged-in viewer socket whose events were cleared, so each
// test's expectations begin at its first roster message.
class RosterTest : public ServiceTest {
protected:
    RosterTest() : s(viewer()) {}
    FakeServiceSocket& viewer() {
        service.connectAsViewer(ServiceURLRequest{"ws://127.0.0.1:9001", {}, 60}, "v@x", "p");
        FakeServiceSocket& sock = factory.last();
        service.didOpen(sock);
        receive(sock, "login:success", {});
        delegate.events.clear();
        return sock;
    }
    // Returns null for a serial not in the roster; it assumes a roster exists.
    SkelvMonitorClientRef client(const std::string& serial) {
        auto it = service.monitorBySerial()->find(serial);
        return it == service.monitorBySerial()->end() ? nullptr : it->second;
    }
    std::vector<std::string> alertIDs(const SkelvMonitorClientRef& c) {
        std::vector<std::string> ids;
        for (const Alert& a : c->alerts()) ids.push_back(a.alertID());
        return ids;
    }
    FakeServiceSocket& s;
};

// Each push replaces the client's alerts, and only ids absent from the previous push are reported
// as new. The first push brings a and b, both new; the second brings b with changed text and c, so
// only c is reported and the list becomes b, c. New-alert reports come before the data report of
// the same push.
TEST_F(RosterTest, PushesReportOnlyAlertsNotInThePreviousPush) {
    receive(s, "presence:monitor_join", entry("M1", "Office"));
    auto c = client("M1");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->name(), "Office");
    EXPECT_TRUE(c->isConnected());
    // A joined client is connected but not initialized; a monitor:records message is what sets it
    // initialized.
    EXPECT_FALSE(c->isInitialized());

    receive(s, "monitor:push",
            push("M1", Array{alertDict(kSkelvAlertProcessUsage, "a"), alertDict(kSkelvAlertDiskUsage, "b")}));
    Dictionary changed = alertDict(kSkelvAlertDiskUsage, "b");
    changed.set("message", "changed text");
    receive(s, "monitor:push", push("M1", Array{changed, alertDict(kSkelvAlertProcessUsage, "c")}, Value(7)));
    EXPECT_THAT(delegate.events, ElementsAre("join:M1", "newAlert:a@M1", "newAlert:b@M1", "data:M1",
                                             "newAlert:c@M1", "data:M1"));
    EXPECT_THAT(alertIDs(c), ElementsAre("b", "c"));
    EXPECT_EQ(c->alertWithID("b")->message(), "changed text");
    EXPECT_EQ(delegate.lastData, Value(7));

    // An empty alert array clears the list, after which worstAlert returns null.
    receive(s, "monitor:push", push("M1", Array{}));
    EXPECT_TRUE(c->alerts().empty());
    EXPECT_EQ(c->worstAlert(), nullptr);
}

// Two entries with id x leave one alert holding the later entry's message and a single new-alert
// report; the entry of kind "k" and the plain string add no alert.
TEST_F(RosterTest, PushAlertsWithDuplicateOrInvalidEntries) {
    receive(s, "presence:monitor_join", entry("M1"));
    Dictionary second = alertDict(kSkelvAlertSMART, "x");
    second.set("message", "later");
    receive(s, "monitor:push",
            push("M1", Array{alertDict(kSkelvAlertProcessUsage, "x"), Dictionary{{"kind", "k"}, {"id", "y"}},
                             Value("not a dictionary"), second}));
    auto c = client("M1");
    ASSERT_EQ(c->alerts().size(), 1u);
    EXPECT_EQ(c->alerts()[0].message(), "later");
    EXPECT_THAT(delegate.events, ElementsAre("join:M1", "newAlert:x@M1", "data:M1"));
}

// Of one process-usage alert and two SMART alerts, the first SMART alert "s" is returned, so SMART
// outranks process usage and the earlier of two equal alerts wins.
TEST_F(RosterTest, WorstAlertIsTheMostSevere) {
    receive(s, "presence:monitor_join", entry("M1"));
    receive(s, "monitor:push",
            push("M1", Array{alertDict(kSkelvAlertProcessUsage, "p"), alertDict(kSkelvAlertSMART, "s"),
                             alertDict(kSkelvAlertSMART, "t")}));
    ASSERT_NE(client("M1")->worstAlert(), nullptr);
    EXPECT_EQ(client("M1")->worstAlert()->alertID(), "s");
}

// A leave keeps the client object in the roster but marks it disconnected and uninitialized and
// clears its alerts; a later join reuses the same object with the new name.
TEST_F(RosterTest, LeaveThenJoinKeepsTheSameClientWithNoAlerts) {
    receive(s, "presence:monitor_join", entry("M1", "Old name"));
    auto c = client("M1");
    receive(s, "monitor:push", push("M1", Array{alertDict(kSkelvAlertSMART, "a")}));
    receive(s, "monitor:records", Dictionary{{"monitor", "M1"}, {"records", Array{1, 2}}});
    EXPECT_TRUE(c->isInitialized());
    EXPECT_EQ(delegate.lastRecords, Value(Array{1, 2}));

    receive(s, "presence:monitor_leave", Dictionary{{"serial", "M1"}});
    EXPECT_FALSE(c->isConnected());
    EXPECT_FALSE(c->isInitialized());
    EXPECT_TRUE(c->alerts().empty());

    receive(s, "presence:monitor_join", entry("M1", "New name"));
    EXPECT_EQ(client("M1"), c);
    EXPECT_EQ(c->name(), "New name");
    EXPECT_TRUE(c->isConnected());
    // Because the leave cleared the alerts, alert a is reported as new again.
    receive(s, "monitor:push", push("M1", Array{alertDict(kSkelvAlertSMART, "a")}));
    EXPECT_THAT(delegate.events, ElementsAre("join:M1", "newAlert:a@M1", "data:M1", "records:M1", "leave:M1",
                                             "join:M1", "newAlert:a@M1", "data:M1"));
}

// A list replaces the objects for the serials it names (A), adds new ones (B) and keeps unnamed
// ones (Z); the entry 3 is skipped. Each listed client is reported as a join before the list
// report, which names only the listed clients.
TEST_F(RosterTest, ListReplacesKnownClientsAndKeepsOthers) {
    receive(s, "presence:monitor_join", entry("A"));
    receive(s, "presence:monitor_join", entry("Z"));
    auto oldA = client("A");
    auto z = client("Z");
    receive(s, "presence:monitor_list",
            Dictionary{{"monitors", Array{entry("A", "again"), Value(3), entry("B")}}});
    EXPECT_NE(client("A"), oldA);
    EXPECT_EQ(client("A")->name(), "again");
    EXPECT_EQ(client("Z"), z);
    EXPECT_TRUE(client("B")->isConnected());
    EXPECT_EQ(service.monitorBySerial()->size(), 3u);
    EXPECT_THAT(delegate.events, ElementsAre("join:A", "join:Z", "join:A", "join:B", "list:A,B,"));
}

// Once a list replaces client A, later pushes, joins and leaves go to the new object, so an
// observer on the old one hears nothing and its alerts stay empty.
TEST_F(RosterTest, ObserversOfAReplacedClientHearNothingFurther) {
    struct Counter : SkelvMonitorClientObserver {
        int heard = 0;
        void didChangeValueForKey(SkelvMonitorClient&, std::string_view) override { ++heard; }
    } oldObserver;
    receive(s, "presence:monitor_join", entry("A"));
    auto oldA = client("A");
    oldA->addObserver(&oldObserver);
    receive(s, "presence:monitor_list", Dictionary{{"monitors", Array{entry("A")}}});
    receive(s, "monitor:push", push("A", Array{alertDict(kSkelvAlertSMART, "a")}));
    receive(s, "presence:monitor_join", entry("A", "renamed"));
    receive(s, "presence:monitor_leave", Dictionary{{"serial", "A"}});
    EXPECT_EQ(oldObserver.heard, 0);
    EXPECT_TRUE(oldA->alerts().empty());
    oldA->removeObserver(&oldObserver);
}

// Messages about serials not in the roster still reach the delegate, with a null client shown as
// "none", but add no entry; a leave with no serial behaves the same way.
TEST_F(RosterTest, UnknownSerialsGetNoClientAndAddNothing) {
    receive(s, "monitor:push", push("ghost", Array{alertDict(kSkelvAlertSMART, "a")}));
    receive(s, "monitor:records", Dictionary{{"monitor", "ghost"}, {"records", Array{}}});
    receive(s, "presence:monitor_leave", Dictionary{{"serial", "ghost"}});
    receive(s, "presence:monitor_leave", Dictionary{});
    EXPECT_TRUE(service.monitorBySerial()->empty());
    EXPECT_THAT(delegate.events,
                ElementsAre("newAlert:a@none", "data:none", "records:none", "leave:none", "leave:none"));
}

// Closing drops the roster, and the next login on a new socket builds a fresh, empty one.
TEST_F(RosterTest, RosterIsDroppedAtCloseAndRebuiltAfterTheNextLogin) {
    receive(s, "presence:monitor_join", entry("M1"));
    service.didCloseWithCode(s, 1000, "", true);
    EXPECT_EQ(service.monitorBySerial(), nullptr);
    // Without a roster, a join still reports a client but keeps nothing.
    receive(s, "presence:monitor_join", entry("M2"));
    EXPECT_EQ(delegate.events.back(), "join:M2");
    FakeServiceSocket& again = viewer();
    EXPECT_TRUE(service.monitorBySerial()->empty());
    (void)again;
}

}  // namespace
}  // namespace skelv
