// Micro-benchmarks of the driver's hot paths: reading unmasked server frames, masking and
// writing client frames, UTF-8 validation, and compressed messages both ways.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "websocket/SkelvWebSocketDriver.hpp"
#include "websocket/SkelvWebSocketUTF8Decoder.hpp"

namespace {

using namespace skelv;
using Bytes = std::vector<std::uint8_t>;

// Sink delegate that counts the bytes written and the payload bytes received. Any driver error
// aborts the process, so no benchmark can report timings of an error path.
class Null : public SkelvWebSocketDriverDelegate {
public:
    void driverDidOpen(SkelvWebSocketDriver&) override {}
    void write(SkelvWebSocketDriver&, std::span<const std::uint8_t> b) override { written += b.size(); }
    void didReceiveMessage(SkelvWebSocketDriver&, SkelvWebSocketMessage&& m) override { received += m.data.size(); }
    void didReceivePing(SkelvWebSocketDriver&, Data&&) override {}
    void didReceivePong(SkelvWebSocketDriver&, Data&&) override {}
    void didCloseWithCode(SkelvWebSocketDriver&, std::int64_t, std::optional<std::string>) override {}
    void didFailWithError(SkelvWebSocketDriver&, const SkelvWebSocketError& e) override {
        std::fprintf(stderr, "failed: %s\n", e.localizedDescription.c_str());
        std::abort();
    }
    std::size_t written = 0;
    std::size_t received = 0;
};

/// A driver past its handshake; extensions is the server's answer.
std::unique_ptr<SkelvWebSocketDriver> openDriver(Null& sink, const std::string& extensions) {
    auto d = std::make_unique<SkelvWebSocketDriver>(SkelvWebSocketRequest{"ws://127.0.0.1:1/", {}, 0});
    d->setDelegate(&sink);
    d->setMaxMessageLength(0);
    d->start();
    // The Accept value is computed from the driver's own key, so the driver treats the handshake
    // as valid. A non-empty extensions string becomes the server's extension header.
    std::string head = "HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: " +
                       SkelvWebSocketDriver::acceptHeaderForKey(d->handshakeSecKey()) + "\r\n";
    if (!extensions.empty()) head += "Sec-WebSocket-Extensions: " + extensions + "\r\n";
    head += "\r\n";
    d->execute(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
    return d;
}

// Builds an unmasked server frame whose first byte is b0: 0x81 is a final text frame, 0x82 a final
// binary frame, and 0xC2 a final binary frame with RSV1 set for compression. Lengths under 126 go
// in the second byte. Lengths up to 65535 use 126 plus two big-endian bytes, so 1024 becomes 126,
// 0x04, 0x00. Larger lengths use 127 plus eight bytes, so 65536 becomes 00 00 00 00 00 01 00 00.
Bytes serverFrame(std::uint8_t b0, const Bytes& payload) {
    Bytes f = {b0};
    const auto n = payload.size();
    if (n < 126) {
        f.push_back(static_cast<std::uint8_t>(n));
    } else if (n <= 0xFFFF) {
        f.push_back(126);
        f.push_back(static_cast<std::uint8_t>(n >> 8));
        f.push_back(static_cast<std::uint8_t>(n));
    } else {
        f.push_back(127);
        for (int i = 7; i >= 0; --i) f.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i)));
    }
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Returns deterministic word text of exactly n bytes. A linear congruential generator, restarted
// at 1 on every call, picks the words, and the last word is cut to fit.
Bytes text(std::size_t n) {
    static const char* words[] = {"cpu ", "memory ", "disk ", "load ", "0.42 ", "swap ", "process ", "temperature "};
    std::string s;
    unsigned x = 1;
    while (s.size() < n) {
        x = x * 1103515245 + 12345;
        s += words[(x >> 16) % 8];
    }
    s.resize(n);
    return Bytes(s.begin(), s.end());
}

void BM_ReadUnmaskedFrames(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const bool isText = state.range(1) != 0;
    Null sink;
    auto d = openDriver(sink, "");
    Bytes stream;
    const Bytes payload = text(size);
    // Repeats the frame until the stream reaches at least 4 MiB: 4081 frames of 1028 bytes for a
    // 1024-byte payload, or 64 frames of 65546 bytes for a 65536-byte payload.
    while (stream.size() < (4u << 20)) {
        const auto f = serverFrame(isText ? 0x81 : 0x82, payload);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    for (auto _ : state) {
        // The same open driver reads the whole stream on every iteration. The stream ends on a
        // frame boundary, so each pass begins at the start of a frame.
        benchmark::DoNotOptimize(d->execute(stream.data(), stream.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ReadUnmaskedFrames)->ArgsProduct({{1024, 65536}, {0, 1}});

void BM_Mask(benchmark::State& state) {
    // Fills the source with 7s and masks it into a separate destination with a fixed key.
    Bytes src(static_cast<std::size_t>(state.range(0)), 7), dst(src.size());
    const std::uint8_t key[4] = {1, 2, 3, 4};
    for (auto _ : state) {
        SkelvWebSocketMask(dst.data(), src.data(), src.size(), key);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_Mask)->Arg(1024)->Arg(65536);

void BM_WriteMaskedFrames(benchmark::State& state) {
    Null sink;
    auto d = openDriver(sink, "");
    const Bytes payload = text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) d->sendBinary(payload);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_WriteMaskedFrames)->Arg(1024)->Arg(65536);

void BM_Utf8Validate(benchmark::State& state) {
    Bytes t = text(65536);
    // Every 50 bytes, two ASCII bytes are replaced with C3 A9, a valid two-byte sequence. The
    // bound i + 2 < size keeps i + 1 inside the buffer.
    for (std::size_t i = 0; i + 2 < t.size(); i += 50) {  // some two-byte characters
        t[i] = 0xC3;
        t[i + 1] = 0xA9;
    }
    for (auto _ : state) benchmark::DoNotOptimize(SkelvWebSocketUTF8IsValid(t.data(), t.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_Utf8Validate);

void BM_SendCompressed(benchmark::State& state) {
    Null sink;
    auto d = openDriver(sink, "permessage-deflate");
    const Bytes payload = text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) d->sendBinary(payload);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_SendCompressed)->Arg(1024)->Arg(65536);

void BM_ReadCompressed(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    // One stream of compressed messages with context takeover, as a server sends them.
    z_stream z{};
    // Raw DEFLATE at level 6 with a 2 KiB window (-11). z is never reset between messages, so each
    // message may refer back to earlier ones.
    deflateInit2(&z, 6, Z_DEFLATED, -11, 8, Z_DEFAULT_STRATEGY);
    Bytes stream;
    const Bytes payload = text(size);
    std::size_t messages = 0;
    // Stops at 1 MiB of frames or 2000 messages, whichever comes first.
    while (stream.size() < (1u << 20) && messages < 2000) {
        Bytes out(size + 1024);
        z.next_in = const_cast<Bytef*>(payload.data());
        z.avail_in = static_cast<uInt>(payload.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_SYNC_FLUSH);
        // Drops the 4 trailing bytes of the sync flush (00 00 FF FF), which permessage-deflate
        // removes from the end of each message.
        out.resize(out.size() - z.avail_out - 4);
        const auto f = serverFrame(0xC2, out);
        stream.insert(stream.end(), f.begin(), f.end());
        ++messages;
    }
    deflateEnd(&z);
    for (auto _ : state) {
        // The stream depends on compression history that starts at its first message, so each
        // iteration needs a new driver. Creating that driver is excluded from timing.
        state.PauseTiming();
        Null sink;
        auto d = openDriver(sink, "permessage-deflate");
        state.ResumeTiming();
        benchmark::DoNotOptimize(d->execute(stream.data(), stream.size()));
    }
    // Throughput counts uncompressed payload. For example, 2000 messages of 1024 bytes count
    // 2,048,000 bytes per iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * messages * size));
}
BENCHMARK(BM_ReadCompressed)->Arg(1024)->Arg(65536);

}  // namespace
