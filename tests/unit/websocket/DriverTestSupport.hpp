/*
 * Builds client-side test input for SkelvWebSocketDriver. frame() encodes WebSocket frames byte by
 * byte. ServerDeflater and inflateRaw produce and check permessage-deflate payloads. Recorder
 * turns each delegate callback into a text line, or into appended written bytes. Harness creates
 * and starts a client driver wired to a Recorder, builds the matching 101 response from the key
 * that driver chose, and its feed() hands bytes to execute() while keeping whatever the driver
 * leaves unconsumed.
 */
#pragma once
// Helpers for driving SkelvWebSocketDriver as a server would: frames, deflate, a
// recording delegate and a feeder that keeps unconsumed bytes like the socket does.

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "websocket/SkelvWebSocketDriver.hpp"

namespace skelv::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Takes the left operand by value, so that copy is extended and returned; bytesOf("ab") + Bytes{0}
// gives three bytes: a, b, 0.
inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Field order matters for brace initialisation: textFrame passes opcode, payload and fin by
// position.
struct FrameSpec {
    std::uint8_t opcode = 1;
    Bytes payload;
    bool fin = true;
    std::uint8_t rsv = 0;  // bits 0x40, 0x20, 0x10
    bool masked = false;
    int lengthForm = 0;  // 0 minimal, 126 or 127 forces that form
};

// The first byte ORs the FIN bit, the reserved bits and the opcode. The length then takes the
// smallest form unless lengthForm forces one: 300 bytes becomes 126 followed by 0x01 0x2C, and
// 70000 bytes becomes 127 followed by eight big-endian bytes. lengthForm 1 forces the one-byte
// form, casting the length to eight bits together with the mask bit.
inline Bytes frame(const FrameSpec& f) {
    Bytes out;
    out.push_back(static_cast<std::uint8_t>((f.fin ? 0x80 : 0) | f.rsv | f.opcode));
    const std::uint64_t n = f.payload.size();
    const std::uint8_t mask = f.masked ? 0x80 : 0;
    if ((n < 126 && f.lengthForm == 0) || f.lengthForm == 1) {
        out.push_back(static_cast<std::uint8_t>(mask | n));
    } else if ((n <= 0xFFFF && f.lengthForm == 0) || f.lengthForm == 126) {
        out.push_back(mask | 126);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(mask | 127);
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    }
    Bytes payload = f.payload;
    if (f.masked) {
        // A fixed key keeps masked frames reproducible; payload byte i is XORed with key[i % 4],
        // so byte 5 uses 2.
        const std::uint8_t key[4] = {1, 2, 3, 4};
        out.insert(out.end(), key, key + 4);
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % 4];
    }
    return out + payload;
}

inline Bytes textFrame(std::string_view s, bool fin = true) { return frame({1, bytesOf(s), fin}); }

/// A raw deflate stream as a server keeps it: sync flush, tail stripped.
class ServerDeflater {
public:
    explicit ServerDeflater(int windowBits = 15) {
        deflateInit2(&_z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -windowBits, 8, Z_DEFAULT_STRATEGY);
    }
    ~ServerDeflater() { deflateEnd(&_z); }
    // Compresses into a buffer of input size plus 1024 and trims it to what deflate wrote. With a
    // sync flush the stream stays open, so later messages can refer back to earlier ones, and the
    // trailing four bytes of the empty stored block are dropped. reset clears that history first;
    // Z_FINISH ends the stream and resets it so the next call starts fresh.
    Bytes compress(const Bytes& in, bool reset = false, int flush = Z_SYNC_FLUSH) {
        if (reset) deflateReset(&_z);
        Bytes out(in.size() + 1024);
        _z.next_in = const_cast<Bytef*>(in.data());
        _z.avail_in = static_cast<uInt>(in.size());
        _z.next_out = out.data();
        _z.avail_out = static_cast<uInt>(out.size());
        deflate(&_z, flush);
        out.resize(out.size() - _z.avail_out);
        if (flush == Z_SYNC_FLUSH) out.resize(out.size() - 4);
        if (flush == Z_FINISH) deflateReset(&_z);
        return out;
    }

private:
    z_stream _z{};
};

inline Bytes inflateRaw(const Bytes& in, int windowBits = 15) {
    z_stream z{};
    inflateInit2(&z, -windowBits);
    // Restores the four-byte tail the sender strips, so inflate sees a complete sync-flushed
    // block.
    Bytes src = in + Bytes{0x00, 0x00, 0xFF, 0xFF};
    // Output is limited to 1 MiB; anything beyond is cut off.
    Bytes out(1 << 20);
    z.next_in = src.data();
    z.avail_in = static_cast<uInt>(src.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    // Any other zlib result becomes a marker string, which then shows up in the test's comparison.
    if (rc != Z_OK && rc != Z_STREAM_END) return bytesOf("<inflate error>");
    return out;
}

/// Records every delegate call as one line.
class Recorder : public SkelvWebSocketDriverDelegate {
public:
    std::vector<std::string> events;
    Bytes written;
    int writes = 0;

    void driverDidOpen(SkelvWebSocketDriver&) override { events.push_back("open"); }
    void write(SkelvWebSocketDriver&, std::span<const std::uint8_t> bytes) override {
        written.insert(written.end(), bytes.begin(), bytes.end());
        ++writes;
    }
    void didReceiveMessage(SkelvWebSocketDriver&, SkelvWebSocketMessage&& m) override {
        if (m.isText) {
            // Text over 64 bytes is logged by length only; a 100-byte text appears as "text len
            // 100".
            events.push_back("text " + (m.data.size() > 64 ? "len " + std::to_string(m.data.size()) : m.text()));
        } else {
            events.push_back("binary " + std::to_string(m.data.size()));
        }
    }
    void didReceivePing(SkelvWebSocketDriver&, Data&& p) override {
        events.push_back("ping " + std::string(p.begin(), p.end()));
    }
    void didReceivePong(SkelvWebSocketDriver&, Data&& p) override {
        events.push_back("pong " + std::string(p.begin(), p.end()));
    }
    void didCloseWithCode(SkelvWebSocketDriver&, std::int64_t code, std::optional<std::string> reason) override {
        events.push_back("close " + std::to_string(code) + (reason ? " " + *reason : ""));
    }
    void didFailWithError(SkelvWebSocketDriver&, const SkelvWebSocketError& e) override {
        events.push_back("fail " + std::to_string(e.code) + " " + e.localizedDescription);
    }
};

/// Deterministic "random" bytes: 1, 2, 3, ...
inline void countingRandom(std::uint8_t* p, std::size_t n) {
    // One counter is shared by every caller in the process and wraps from 255 to 0, so values
    // depend on how many bytes were drawn since start-up.
    static std::uint8_t next = 1;
    for (std::size_t i = 0; i < n; ++i) p[i] = next++;
}

/// A started client driver and the bytes a server would answer with.
struct Harness {
    Recorder recorder;
    std::unique_ptr<SkelvWebSocketDriver> driver;
    Bytes backlog;
    std::size_t consumed = 0;

    // The delegate and random source are set before start(), so everything start() writes lands in
    // recorder.written and the key comes from countingRandom.
    explicit Harness(std::string url = "ws://127.0.0.1:9000/chat", bool deflate = true,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
        driver = SkelvWebSocketDriver::clientDriverWithRequest({url, std::move(headers), 60});
        driver->setDelegate(&recorder);
        driver->setRandomSource(countingRandom);
        driver->setPmdEnabled(deflate);
        driver->start();
    }
    std::string request() const { return std::string(recorder.written.begin(), recorder.written.end()); }
    // Uses the key the driver itself chose, so the accept value always matches the request.
    std::string accept() const { return SkelvWebSocketDriver::acceptHeaderForKey(driver->handshakeSecKey()); }
    Bytes response(std::string_view extensions = "permessage-deflate", std::string_view extra = "") const {
        std::string r = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " + accept() + "\r\n";
        if (!extensions.empty()) r += "Sec-WebSocket-Extensions: " + std::string(extensions) + "\r\n";
        // extra must end its own header lines with CRLF; the CRLF added here closes the header
        // block.
        r += std::string(extra) + "\r\n";
        return bytesOf(r);
    }
    /// Appends a chunk and lets the driver consume what it can, as the socket's input pump does.
    void feed(const Bytes& chunk) {
        backlog.insert(backlog.end(), chunk.begin(), chunk.end());
        // Calls execute() on the unconsumed tail until none is left or the driver takes nothing. A
        // return of zero or less leaves the rest in backlog for the next feed. A 10-byte frame fed
        // as 4 then 6 bytes can stay whole after the first chunk and be taken once the second
        // arrives.
        while (consumed < backlog.size()) {
            const auto n = driver->execute(backlog.data() + consumed, backlog.size() - consumed);
            if (n <= 0) break;
            consumed += static_cast<std::size_t>(n);
        }
    }
    // Bytes fed but not yet taken by the driver.
    std::size_t pending() const { return backlog.size() - consumed; }
};

}  // namespace skelv::test
