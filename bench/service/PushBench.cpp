// The push path up to the socket: a snapshot with 300 processes made into the
// "monitor:push" archive, and that archive through raw DEFLATE with a sync flush
// as permessage-deflate sends it. Framing is measured with the socket.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>

#include "service/SkelvService.hpp"
#include "websocket/SkelvWebSocketDriver.hpp"

namespace {

using namespace skelv;

// Builds a push snapshot with processes entries under both "realtime" and "average", plus fixed
// CPU, memory, disk, network, computer and alert sections. Commands cycle through 97 names (pid %
// 97), so many strings repeat across entries, and cpu cycles through 50 values.
Dictionary snapshot(int processes) {
    Array realtime;
    for (int pid = 1; pid <= processes; ++pid)
        realtime.emplace_back(Dictionary{
            {"pid", pid}, {"command", "process-" + std::to_string(pid % 97)}, {"cpu", 0.001 * (pid % 50)}});
    Array cores;
    for (int i = 0; i < 8; ++i)
        cores.emplace_back(Dictionary{{"user", 0.1 * i}, {"system", 0.05}, {"idle", 0.8}});
    Array disks;
    for (int i = 0; i < 3; ++i)
        disks.emplace_back(Dictionary{{"name", "disk" + std::to_string(i)},
                                      {"total", 512000000000ULL},
                                      {"free", 100000000000ULL},
                                      {"smart", "Verified"}});
    Array interfaces;
    for (int i = 0; i < 4; ++i)
        interfaces.emplace_back(Dictionary{
            {"name", "eth" + std::to_string(i)}, {"ip", "192.0.2.10"}, {"in", 12345.5}, {"out", 2345.25}});
    Dictionary info{
        {"kSkelvCPUInfo", Dictionary{{"cores", cores}, {"loadAverage", Array{0.5, 0.4, 0.3}}}},
        {"kSkelvMemoryInfo",
         Dictionary{
             {"total", 16000000000ULL}, {"free", 4000000000ULL}, {"fileChachedMemory", 2000000000ULL}}},
        {"kSkelvProcessInfo",
         Dictionary{{"realtime", realtime}, {"average", realtime}, {"webServerInfo", Dictionary{}}}},
        {"kSkelvDiskInfo", Dictionary{{"disks", disks}}},
        {"kSkelvNetworkInfo", Dictionary{{"interfaces", interfaces}, {"routerIP", "203.0.113.7"}}},
        {"kSkelvComputerInfo", Dictionary{{"model", "Standard PC"}, {"serial", "ABC123"}}},
    };
    Array alerts{
        Dictionary{{"kind", "kSkelvAlertDiskUsage"}, {"id", "alertDiskUsage_/"}, {"message", "full"}}};
    // The date is taken when the snapshot is built, once per benchmark, so every iteration
    // archives identical content.
    return Dictionary{{"date", Date::now()}, {"info", info}, {"alerts", alerts}};
}

// Compresses in as one DEFLATE chunk that ends in a sync flush, continuing whatever history z
// already holds. The returned bytes keep the flush's trailing empty stored block.
Data deflateSync(const Data& in, z_stream& z) {
    // deflateBound gives the worst-case size for the input; the 16 extra bytes leave room for the
    // flush block.
    Data out(deflateBound(&z, static_cast<uLong>(in.size())) + 16);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    // Trims to the bytes actually written. For example, a 60,000-byte buffer with 52,000 left in
    // avail_out keeps 8,000 bytes.
    out.resize(out.size() - z.avail_out);
    return out;
}

void BM_ArchivePush300(benchmark::State& state) {
    const Dictionary s = snapshot(300);
    std::size_t bytes = 0;
    for (auto _ : state) {
        Data d = SkelvService::archivedMessage("monitor:push", s);
        bytes = d.size();
        benchmark::DoNotOptimize(d.data());
    }
    state.counters["archive_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ArchivePush300)->Unit(benchmark::kMicrosecond);

void BM_ArchiveAndDeflatePush300(benchmark::State& state) {
    const Dictionary s = snapshot(300);
    z_stream z{};
    // A negative window size (-15) selects raw DEFLATE with a 32 KiB window and no zlib header or
    // checksum, which is the form permessage-deflate carries.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::size_t archived = 0, compressed = 0;
    for (auto _ : state) {
        Data d = SkelvService::archivedMessage("monitor:push", s);
        Data c = deflateSync(d, z);
        archived = d.size();
        compressed = c.size();
        benchmark::DoNotOptimize(c.data());
        deflateReset(&z);  // no context takeover: the worst case for size
    }
    deflateEnd(&z);
    state.counters["archive_bytes"] = static_cast<double>(archived);
    state.counters["deflated_bytes"] = static_cast<double>(compressed);
}
BENCHMARK(BM_ArchiveAndDeflatePush300)->Unit(benchmark::kMicrosecond);

/// An open client driver (handshake answered), counting the bytes it writes.
struct WireCounter : SkelvWebSocketDriverDelegate {
    // Counts the bytes the driver hands to write. The benchmark resets it before each send, so
    // afterwards it holds the size of one message on the wire.
    std::size_t written = 0;
    bool open = false;
    // Set only when the driver accepts the handshake response; the benchmark checks it before
    // sending anything.
    void driverDidOpen(SkelvWebSocketDriver&) override { open = true; }
    void write(SkelvWebSocketDriver&, std::span<const std::uint8_t> bytes) override {
        written += bytes.size();
    }
    void didReceiveMessage(SkelvWebSocketDriver&, SkelvWebSocketMessage&&) override {}
    void didReceivePing(SkelvWebSocketDriver&, Data&&) override {}
    void didReceivePong(SkelvWebSocketDriver&, Data&&) override {}
    void didCloseWithCode(SkelvWebSocketDriver&, std::int64_t, std::optional<std::string>) override {}
    void didFailWithError(SkelvWebSocketDriver&, const SkelvWebSocketError&) override {}
};

// Starts a client driver and feeds it a 101 response whose Sec-WebSocket-Accept is derived from
// the driver's own key, so the handshake validates without any socket. The extension header is
// sent only when deflate is wanted, so the extension is negotiated only in that case.
std::unique_ptr<SkelvWebSocketDriver> openDriver(WireCounter& counter, bool deflate) {
    auto driver =
        SkelvWebSocketDriver::clientDriverWithRequest(SkelvWebSocketRequest{"ws://127.0.0.1:9001/", {}, 60});
    driver->setDelegate(&counter);
    driver->setPmdEnabled(deflate);
    driver->start();
    std::string response =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        SkelvWebSocketDriver::acceptHeaderForKey(driver->handshakeSecKey()) + "\r\n" +
        (deflate ? "Sec-WebSocket-Extensions: permessage-deflate\r\n" : "") + "\r\n";
    driver->execute(reinterpret_cast<const std::uint8_t*>(response.data()), response.size());
    return driver;
}

/// Snapshot to bytes on the wire: archive, then (with deflate negotiated, context
/// kept between messages as the server allows by default) compress, frame and mask.
void BM_PushToWire300(benchmark::State& state) {
    // Arg 0 measures plain framing and masking; Arg 1 measures the negotiated deflate path.
    const bool deflate = state.range(0) != 0;
    const Dictionary s = snapshot(300);
    WireCounter counter;
    auto driver = openDriver(counter, deflate);
    if (!counter.open) {
        state.SkipWithError("handshake not accepted");
        return;
    }
    std::size_t archived = 0, wire = 0;
    for (auto _ : state) {
        Data d = SkelvService::archivedMessage("monitor:push", s);
        // Zeroed before sending so that wire holds exactly this message's bytes and not a running
        // total.
        counter.written = 0;
        driver->sendBinary(d);
        archived = d.size();
        wire = counter.written;
    }
    state.counters["archive_bytes"] = static_cast<double>(archived);
    state.counters["wire_bytes"] = static_cast<double>(wire);
}
BENCHMARK(BM_PushToWire300)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
