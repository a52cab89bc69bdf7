// Interface record, naming tables and the network collector on a fake source.
#include <gtest/gtest.h>

#include <map>

#include "FakeSystemSource.hpp"
#include "core/Log.hpp"
#include "monitors/NetworkMonitor.hpp"

namespace skelv {
namespace {

using test::ScopedFakeSystem;

// Each row gives the raw media word and link status the source reports, then the type name,
// subtype name and active flag the record must end up with. Among the statuses used, only 3 sets
// active. Words whose type or subtype is outside the tables fall back to the Unknown texts, and
// mediaType keeps the raw word.
TEST(NetworkInterface, MediaWordTable) {
    struct Case {
        std::int32_t active;
        std::int32_t status;
        const char* type;
        const char* subtype;
        bool isActive;
    };
    const Case cases[] = {
        {0x20 | 16, 3, "Ethernet", "1000baseT", true},
        {0x20 | 16, 1, "Ethernet", "1000baseT", false},
        {0x20 | 16, 2, "Ethernet", "1000baseT", false},
        {0x20 | 3, 3, "Ethernet", "10baseT/UTP", true},
        {0x20 | 23, 3, "Ethernet", "5000baseT", true},
        {0x20 | 24, 3, "Ethernet", "Unknown Media Subtype", true},
        {0x20, 3, "Ethernet", "Unknown Media Subtype", true},
        {0x80 | 8, 3, "IEEE802.11", "DS1", true},
        {0x80 | 5, 3, "IEEE802.11", "DS2", true},
        {0x80 | 9, 3, "IEEE802.11", "DS22", true},
        {0x60 | 7, 3, "FDDI", "Unknown Media Subtype", true},
        {0x60 | 5, 3, "FDDI", "UTP", true},
        {0x40 | 6, 3, "Token ring", "UTP/16Mbit", true},
        {0xA0 | 3, 3, "Unknown Media Type", "Unknown Media Subtype", true},
    };
    // Answers only the media query; the other calls return empty results, since this test
    // exercises getMediaStatus alone.
    class OneAnswer : public NetworkSource {
    public:
        MediaStatus answer;
        InterfaceLookup interfaceData(std::uint32_t, InterfaceData&, std::string&) override {
            return InterfaceLookup::NoEntry;
        }
        bool addresses(std::vector<InterfaceAddress>&) override { return true; }
        std::optional<MediaStatus> mediaStatus(const std::string&) override { return answer; }
        double now() override { return 0; }
    } source;
    for (const auto& c : cases) {
        source.answer = {c.active, c.status};
        NetworkInterface record;
        ASSERT_TRUE(getMediaStatus(source, "en0", record));
        EXPECT_EQ(record.mediaTypeStr, c.type) << std::hex << c.active;
        EXPECT_EQ(record.mediaSubtype, c.subtype) << std::hex << c.active;
        EXPECT_EQ(record.active, c.isActive) << c.status;
        EXPECT_EQ(record.mediaType, c.active);
    }
}

TEST(NetworkInterface, TypeNames) {
    // Codes that fall between named entries, 0, and codes past the table such as 209 all read
    // "Unknown Interface".
    const std::pair<int, const char*> cases[] = {{1, "Other Type"},
                                                 {6, "Ethernet"},
                                                 {10, "Unknown Interface"},
                                                 {23, "PPP"},
                                                 {24, "Loopback"},
                                                 {36, "ARCnet +"},
                                                 {57, "IPv6-to-IPv4 tunnel interface"},
                                                 {58, "Unknown Interface"},
                                                 {135, "Layer 2 Virtual LAN using 802.1Q"},
                                                 {136, "IEEE802.3ad Link Aggregate"},
                                                 {144, "FireWire (IEEE1394)"},
                                                 {0, "Unknown Interface"},
                                                 {209, "Unknown Interface"}};
    for (auto [code, name] : cases) EXPECT_EQ(interfaceTypeToNSString(code), name) << code;
}

// A record with only a name and a type description converts to 16 keys. The media strings are
// empty, and lastUpdate and mediaType are left out while unset.
TEST(NetworkInterface, DictionaryOfARecordWithoutMedia) {
    NetworkInterface r;
    r.interfaceName = "en0";
    r.interfaceTypeDescription = "Ethernet";
    const Dictionary d = r.toDictionnary();
    EXPECT_EQ(d.size(), 16u);
    EXPECT_EQ(d.find("mediaTypeStr")->toStringView(), "");
    EXPECT_EQ(d.find("mediaSubtype")->toStringView(), "");
    EXPECT_EQ(d.find("interfaceType")->toStringView(), "Ethernet");
    EXPECT_FALSE(d.contains("lastUpdate"));
    EXPECT_FALSE(d.contains("mediaType"));
}

TEST(NetworkMonitor, AddressTexts) {
    // IPv6 is written as eight groups with leading zeros dropped and no "::" shortening, IPv4 in
    // dotted decimal, and a 6-byte link address as colon-separated two-digit hex pairs. Empty
    // input gives empty text.
    const Data v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(addressText(AddressFamily::Inet6, v6), "2001:db8:0:0:0:0:0:1");
    const Data ll{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1b, 0x21, 0xff, 0xfe, 0x3c, 0x4d, 0x5e};
    EXPECT_EQ(addressText(AddressFamily::Inet6, ll), "fe80:0:0:0:21b:21ff:fe3c:4d5e");
    EXPECT_EQ(addressText(AddressFamily::Inet, Data{192, 168, 1, 254}), "192.168.1.254");
    EXPECT_EQ(addressText(AddressFamily::Link, Data{0x00, 0x1b, 0x21, 0x0a, 0xbc, 0xff}),
              "00:1b:21:0a:bc:ff");
    EXPECT_EQ(addressText(AddressFamily::Link, Data{}), "");
    EXPECT_EQ(addressText(AddressFamily::Link, Data(20, 1)), "")
        << "InfiniBand-length addresses have no text";
}

// Index 99 stands for a failing lookup and comes with its error text; any index not in links
// reports no entry. mediaQueries counts every media query, whether it is found or not.
class FakeNetwork : public NetworkSource {
public:
    std::map<std::uint32_t, InterfaceData> links;
    std::map<std::string, MediaStatus> media;
    std::vector<InterfaceAddress> addrs;
    double clock = 1000;
    int mediaQueries = 0;

    InterfaceLookup interfaceData(std::uint32_t index, InterfaceData& data, std::string& error) override {
        if (index == 99) {
            error = "Input/output error";
            return InterfaceLookup::Error;
        }
        auto it = links.find(index);
        if (it == links.end()) return InterfaceLookup::NoEntry;
        data = it->second;
        return InterfaceLookup::Found;
    }
    bool addresses(std::vector<InterfaceAddress>& list) override {
        list = addrs;
        return true;
    }
    std::optional<MediaStatus> mediaStatus(const std::string& name) override {
        ++mediaQueries;
        auto it = media.find(name);
        if (it == media.end()) return std::nullopt;
        return it->second;
    }
    double now() override { return clock; }
};

// Queues each request's completion in order. answer and fail complete the oldest pending request,
// so a test must call them only while a request is pending.
class FakeHttp : public HttpClient {
public:
    std::vector<std::string> urls;
    std::vector<std::function<void(HttpResult)>> pending;
    void get(const std::string& url, std::function<void(HttpResult)> completion) override {
        urls.push_back(url);
        pending.push_back(std::move(completion));
    }
    void answer(long status, const std::string& body) {
        auto c = std::move(pending.front());
        pending.erase(pending.begin());
        // An answer carries ok and the status code; a failure carries only the error text.
        HttpResult r;
        r.ok = true;
        r.status = status;
        r.body.assign(body.begin(), body.end());
        c(std::move(r));
    }
    void fail(const std::string& why) {
        auto c = std::move(pending.front());
        pending.erase(pending.begin());
        HttpResult r;
        r.error = why;
        c(std::move(r));
    }
};

struct NetFixture {
    ScopedFakeSystem sys;
    std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>();
    std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
    std::vector<std::string> logLines;

    // Logging is captured into logLines. The interface count is 3, but entries exist only at
    // indexes 1 and 3, so index 2 has no entry. Only en0 has media, and the addresses are one
    // link, two IPv6 and one IPv4 on lo0.
    NetFixture() {
        log::setSink([this](log::Level, std::string_view line) { logLines.emplace_back(line); });
        sys.fake->setNumber<std::int32_t>("net.link.generic.system.ifcount", 3);
        net->links[1] = InterfaceData{"lo0", 24, 16384, 0, 10, 10, 1000, 1000};
        net->links[3] = InterfaceData{"en0", 6, 1500, 1000000000, 5, 6, 5000, 7000};
        net->media["en0"] = MediaStatus{0x20 | 16, 3};
        net->addrs = {
            {"en0", AddressFamily::Link, Data{0x00, 0x1b, 0x21, 0x0a, 0xbc, 0xff}},
            {"en0", AddressFamily::Inet6, Data{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
            {"en0", AddressFamily::Inet6, Data(16, 0xff)},
            {"lo0", AddressFamily::Inet, Data{127, 0, 0, 1}},
        };
    }
    // Clears the sink so that later logging cannot write into this fixture's vector after the
    // fixture is destroyed.
    ~NetFixture() { log::setSink(nullptr); }
};

// Returns the interfaceList entry with that name, or nullptr when the interface is not listed.
const Value* listed(const Dictionary& data, const std::string& name) {
    for (const auto& e : *data.find("kSkelvNetworkInfo")->find("interfaceList")->array()) {
        if (e.find("interfaceName")->toStringView() == name) return &e;
    }
    return nullptr;
}

TEST(NetworkMonitor, ListsOnlyInterfacesWithMediaAndFillsTheirRecords) {
    NetFixture f;
    // Construction already sends the address request, to the base URL plus testip.php, before any
    // update.
    NetworkMonitor monitor(f.net, f.http, "http://127.0.0.1:8080/");
    EXPECT_EQ(f.http->urls, std::vector<std::string>{"http://127.0.0.1:8080/testip.php"});
    auto d = monitor.getData(3);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->find("kSkelvNetworkInfo")->find("interfaceList")->array()->size(), 1u);
    EXPECT_EQ(listed(*d, "lo0"), nullptr) << "loopback answers no media query";
    EXPECT_EQ(monitor.interfaces().size(), 2u) << "but stays in the table";
    const Value* en0 = listed(*d, "en0");
    ASSERT_NE(en0, nullptr);
    EXPECT_EQ(en0->find("mediaTypeStr")->toStringView(), "Ethernet");
    EXPECT_EQ(en0->find("mediaSubtype")->toStringView(), "1000baseT");
    EXPECT_TRUE(en0->find("active")->toBool());
    EXPECT_EQ(en0->find("interfaceType")->toStringView(), "Ethernet");
    EXPECT_EQ(en0->find("ipAddress")->toStringView(), "") << "no IPv4 address";
    EXPECT_EQ(en0->find("ipAddress6")->toStringView(), "2001:db8:0:0:0:0:0:1") << "the first one listed";
    EXPECT_EQ(en0->find("macAddress")->toStringView(), "00:1b:21:0a:bc:ff");
    EXPECT_EQ(*en0->find("baudRate"), Value(std::uint64_t{1000000000}));
    EXPECT_EQ(*en0->find("receivedBytes"), Value(std::uint64_t{5000}));
}

// The first sighting reports 0. The second divides the 3000 new bytes by the whole clock, 1003,
// because no previous update time was stored yet. The third uses the 3 s step: 6000 / 3 = 2000.
TEST(NetworkMonitor, RatesFromTheThirdSighting) {
    NetFixture f;
    NetworkMonitor monitor(f.net, f.http, "http://h");
    auto rate = [&](const Dictionary& d) { return listed(d, "en0")->find("receivedDataRate")->toDouble(); };
    auto first = monitor.getData(3);
    EXPECT_EQ(rate(*first), 0.0) << "first sighting";
    f.net->links[3].ibytes += 3000;
    f.net->clock += 3;
    auto second = monitor.getData(3);
    EXPECT_NEAR(rate(*second), 3000.0 / 1003.0, 1e-9) << "second sighting: dt is the whole clock";
    f.net->links[3].ibytes += 6000;
    f.net->clock += 3;
    auto third = monitor.getData(3);
    EXPECT_DOUBLE_EQ(rate(*third), 2000.0);
}

// Media is asked for both interfaces on first sight, then again only once more than 5 s have
// passed since the last look. At 3 s the query is skipped; at 6 s both interfaces are asked again,
// so the pulled cable shows only then.
TEST(NetworkMonitor, LinkStateIsLookedAtAgainOnceMoreThanFiveSecondsHavePassed) {
    NetFixture f;
    NetworkMonitor monitor(f.net, f.http, "http://h");
    auto active = [&](const Dictionary& d) { return listed(d, "en0")->find("active")->toBool(); };
    ASSERT_TRUE(active(*monitor.getData(3)));
    EXPECT_EQ(f.net->mediaQueries, 2) << "both interfaces on first sight";
    f.net->media["en0"].status = 1;  // cable pulled
    f.net->clock += 3;
    EXPECT_TRUE(active(*monitor.getData(3))) << "3 s after the last look: not due";
    EXPECT_EQ(f.net->mediaQueries, 2);
    f.net->clock += 3;
    EXPECT_FALSE(active(*monitor.getData(3))) << "6 s after the last look, with updates 3 s apart";
    EXPECT_EQ(f.net->mediaQueries, 4);
}

// Two updates at the same clock store lastUpdate, so the third, at that same instant, has dt 0 and
// reports 0. Then the counter drops by 1000 over 1 s. The unsigned difference wraps to 2^64 - 1000
// = 18446744073709550616 per second for that one update.
TEST(NetworkMonitor, SameInstantAndCounterResetEdges) {
    NetFixture f;
    NetworkMonitor monitor(f.net, f.http, "http://h");
    monitor.getData(3);
    monitor.getData(3);  // lastUpdate now set
    auto same = monitor.getData(3);
    EXPECT_EQ(listed(*same, "en0")->find("receivedDataRate")->toDouble(), 0.0) << "dt = 0";
    f.net->links[3].ibytes -= 1000;
    f.net->clock += 1;
    auto reset = monitor.getData(3);
    EXPECT_DOUBLE_EQ(listed(*reset, "en0")->find("receivedDataRate")->toDouble(), 18446744073709550616.0)
        << "a counter that went down wraps for one update";
}

TEST(NetworkMonitor, CountersBeyond32BitsAreKept) {
    NetFixture f;
    // The counter is set before the monitor is built, so the first sighting already carries the
    // value above 2^32, unchanged.
    f.net->links[3].ibytes = 0x1'0000'0005ULL;
    NetworkMonitor monitor(f.net, f.http, "http://h");
    auto d = monitor.getData(3);
    EXPECT_EQ(*listed(*d, "en0")->find("receivedBytes"), Value(std::uint64_t{0x1'0000'0005ULL}));
}

// A count of 0 lists nothing. A failed count read logs once and lists the previous table again. A
// count of 99 reaches index 99, the fake's failing index, so indexes run up to the count and that
// error is logged, while the many indexes with no entry stay silent.
TEST(NetworkMonitor, InterfaceCountFailuresAndSkippedIndexes) {
    NetFixture f;
    NetworkMonitor monitor(f.net, f.http, "http://h");
    f.sys.fake->setNumber<std::int32_t>("net.link.generic.system.ifcount", 0);
    auto empty = monitor.getData(3);
    EXPECT_TRUE(empty->find("kSkelvNetworkInfo")->find("interfaceList")->array()->empty());

    f.sys.fake->setNumber<std::int32_t>("net.link.generic.system.ifcount", 3);
    monitor.getData(3);
    f.sys.fake->values.erase("net.link.generic.system.ifcount");
    f.logLines.clear();
    auto kept = monitor.getData(3);
    EXPECT_NE(listed(*kept, "en0"), nullptr) << "the previous table is listed again";
    EXPECT_EQ(f.logLines, std::vector<std::string>{"Unable to get the number of interfaces"});

    f.sys.fake->setNumber<std::int32_t>("net.link.generic.system.ifcount", 99);
    f.logLines.clear();
    monitor.getData(3);
    EXPECT_EQ(f.logLines, std::vector<std::string>{"sysctl error: Input/output error"})
        << "missing indexes are silent";
}

// Until an answer arrives, each update reports an empty routerIP and one connection alert. A
// failure is retried on the next update and is logged only when its text differs from the last
// one. After an answer, the address is refreshed once more than 600 s of update intervals have
// accumulated.
TEST(NetworkMonitor, InternetAlertUntilTheFirstAnswerThenRefreshAfter600Seconds) {
    NetFixture f;
    NetworkMonitor monitor(f.net, f.http, "http://h");
    ASSERT_EQ(f.http->pending.size(), 1u);
    for (int i = 0; i < 2; ++i) {
        auto d = monitor.getData(3);
        EXPECT_EQ(d->find("kSkelvNetworkInfo")->find("routerIP")->toStringView(), "");
        auto alerts = monitor.getAlerts();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].kind(), "kSkelvAlertRouterConnection");
        EXPECT_EQ(alerts[0].alertID(), "kSkelvAlertRouterConnection");
        EXPECT_EQ(alerts[0].message(), "Computer not connected to the internet!");
    }
    EXPECT_EQ(f.http->urls.size(), 1u) << "no second request while one is in flight";

    f.http->fail("Could not resolve host: h");
    EXPECT_EQ(f.logLines.back(), "Could not resolve host: h");
    monitor.getData(3);
    EXPECT_EQ(f.http->urls.size(), 2u) << "retried on the next update while none has been learnt";
    f.http->fail("Could not resolve host: h");
    monitor.getData(3);
    f.http->fail("Connection refused");
    monitor.getData(3);
    EXPECT_EQ(f.logLines, (std::vector<std::string>{"Could not resolve host: h", "Connection refused"}))
        << "a failure that repeats at every retry is logged once";

    f.http->answer(200, "203.0.113.7");
    auto d = monitor.getData(3);
    EXPECT_EQ(d->find("kSkelvNetworkInfo")->find("routerIP")->toStringView(), "203.0.113.7");
    EXPECT_TRUE(monitor.getAlerts().empty());
    EXPECT_EQ(monitor.routerIP(), "203.0.113.7");

    const std::size_t before = f.http->urls.size();
    // Counting: 3 from the update above, then 200 loop updates of 3 each, bring the total to 603.
    // Only the last update crosses 600 and sends the refresh, after which the timer is back at 0.
    float total = 3;  // the update just made
    while (total <= 600.0f) {
        EXPECT_EQ(f.http->urls.size(), before) << "no refresh before 600 s, at " << total;
        monitor.getData(3);
        total += 3;
    }
    EXPECT_EQ(f.http->urls.size(), before + 1) << "refresh once more than 600 s have accumulated";
    EXPECT_EQ(monitor.timer(), 0.0f);

    // Fails that refresh; the learnt address survives it and the alert stays absent.
    f.http->fail("timeout");
    EXPECT_EQ(monitor.routerIP(), "203.0.113.7") << "a later failure keeps the last address";
    EXPECT_TRUE(monitor.getAlerts().empty());
}

// A 404 body is not taken as an address, so routerIP stays empty and the next update retries. A
// 200 answer with an empty body also leaves routerIP empty and keeps the alert, but it counts as
// an answer, so no retry is sent.
TEST(NetworkMonitor, EmptyBodyRaisesTheAlertAndErrorStatusesAreNotAddresses) {
    NetFixture f;
    NetworkMonitor monitor(f.net, f.http, "http://h");
    f.http->answer(404, "<html>Not Found</html>");
    EXPECT_EQ(monitor.routerIP(), "");
    EXPECT_EQ(monitor.getAlerts().size(), 1u);
    monitor.getData(3);
    f.http->answer(200, "");
    EXPECT_EQ(monitor.getAlerts().size(), 1u) << "an empty address still raises the alert";
    monitor.getData(3);
    EXPECT_TRUE(f.http->pending.empty()) << "an empty answer is an answer: wait for the 600 s refresh";
    // An answer that is not text is not an address either.
    NetworkMonitor other(f.net, f.http, "http://h");
    // No request was pending before other was built, so this answer completes other's own request.
    // A body that is not valid text yields no address.
    f.http->answer(200, "\xff\xfe");
    EXPECT_EQ(other.routerIP(), "");
}

// The monitor is destroyed while its request is still pending, and completing the request
// afterwards must leave the destroyed monitor untouched. The test passes simply by not crashing.
TEST(NetworkMonitor, AnswersArrivingAfterTheCollectorIsGoneAreDropped) {
    NetFixture f;
    { NetworkMonitor monitor(f.net, f.http, "http://h"); }
    f.http->answer(200, "203.0.113.7");  // must not touch freed memory
    SUCCEED();
}

}  // namespace
}  // namespace skelv
