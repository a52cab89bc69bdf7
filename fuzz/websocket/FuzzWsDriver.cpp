// libFuzzer target for the driver's reader: the handshake response and the frames after it,
// with and without permessage-deflate, fed whole or in chunks.
//
// Input: byte 0 = flags (bit 0 offer deflate, bit 1 prepend a valid 101 response, bits 2-3
// extension answer, bit 4 feed in chunks of byte 1 + 1), then the bytes from the server.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "websocket/SkelvWebSocketDriver.hpp"

namespace {

using namespace skelv;

class Sink : public SkelvWebSocketDriverDelegate {
public:
    // Queues a text message and a 300-byte binary message as soon as the handshake completes, so
    // the send and compression paths run together with the fuzzed reader.
    void driverDidOpen(SkelvWebSocketDriver& d) override {
        d.sendText("hello hello hello");
        d.sendBinary(std::vector<std::uint8_t>(300, 7));
    }
    // Every outgoing byte arrives here; only its count is kept, so the send paths run without a
    // real socket.
    void write(SkelvWebSocketDriver&, std::span<const std::uint8_t> bytes) override { written += bytes.size(); }
    // Each message is echoed back, each ping is answered with a pong, and a close is answered with
    // code 1000 and the same reason.
    void didReceiveMessage(SkelvWebSocketDriver& d, SkelvWebSocketMessage&& m) override {
        if (m.isText) {
            d.sendText(m.text());
        } else {
            d.sendBinary(m.data);
        }
    }
    void didReceivePing(SkelvWebSocketDriver& d, Data&& p) override { d.sendPong(p); }
    void didReceivePong(SkelvWebSocketDriver&, Data&&) override {}
    void didCloseWithCode(SkelvWebSocketDriver& d, std::int64_t, std::optional<std::string> reason) override {
        d.sendCloseCode(1000, reason);
    }
    void didFailWithError(SkelvWebSocketDriver&, const SkelvWebSocketError&) override {}
    std::size_t written = 0;
};

// Byte i of the driver's random output is i * 17 + 3 modulo 256, so the masks and the handshake
// key are the same on every run and a crashing input replays identically.
void fixedRandom(std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 17 + 3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t flags = data[0];
    // With bit 4 set, the chunk size is byte 1 plus 1 (1 to 256); otherwise SIZE_MAX feeds
    // everything as a single chunk. Flags 0x10 with byte 1 = 4 gives chunks of 5 bytes.
    const std::size_t chunk = (flags & 0x10) ? static_cast<std::size_t>(data[1]) + 1 : SIZE_MAX;
    data += 2;
    size -= 2;

    Sink sink;
    SkelvWebSocketDriver driver({"ws://127.0.0.1:1/fuzz", {{"Sec-WebSocket-Protocol", "a b"}}, 0});
    driver.setDelegate(&sink);
    driver.setRandomSource(fixedRandom);
    // Bit 0 offers permessage-deflate, and messages are limited to 1 << 20 = 1,048,576 bytes.
    driver.setPmdEnabled(flags & 1);
    driver.setMaxMessageLength(1 << 20);
    driver.start();

    std::vector<std::uint8_t> input;
    // Bit 1 builds a 101 response whose Sec-WebSocket-Accept is computed from the driver's own
    // key, so the handshake can pass and the fuzzed bytes reach frame parsing.
    if (flags & 2) {
        static const char* answers[] = {"", "permessage-deflate",
                                        "permessage-deflate; server_no_context_takeover; client_max_window_bits=9",
                                        "permessage-deflate; server_max_window_bits=9; client_no_context_takeover"};
        std::string head = "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " +
                           SkelvWebSocketDriver::acceptHeaderForKey(driver.handshakeSecKey()) + "\r\n";
        // Bits 2-3 choose one of four extension answers. Index 0 is empty and adds no header, and
        // the header is also left out when deflate was not offered. Flags 0x0B gives (0x0B >> 2) &
        // 3 = 2 with deflate offered, so the third answer is sent.
        const char* answer = answers[(flags >> 2) & 3];
        if (*answer && (flags & 1)) head += std::string("Sec-WebSocket-Extensions: ") + answer + "\r\n";
        head += "\r\n";
        input.assign(head.begin(), head.end());
    }
    input.insert(input.end(), data, data + size);

    // Feed as the socket does: unconsumed bytes are offered again with the next chunk.
    std::vector<std::uint8_t> backlog;
    // Each round appends up to chunk bytes to the backlog and lets the driver consume as much as
    // it will; a result of zero or less ends the round and leaves the rest for the next chunk.
    for (std::size_t pos = 0; pos < input.size();) {
        const std::size_t n = std::min(chunk, input.size() - pos);
        backlog.insert(backlog.end(), input.begin() + static_cast<std::ptrdiff_t>(pos),
                       input.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
        std::size_t consumed = 0;
        while (consumed < backlog.size()) {
            const auto r = driver.execute(backlog.data() + consumed, backlog.size() - consumed);
            if (r <= 0) break;
            consumed += static_cast<std::size_t>(r);
        }
        // Consumed bytes are dropped from the front, so the next execute call starts at the first
        // unread byte.
        backlog.erase(backlog.begin(), backlog.begin() + static_cast<std::ptrdiff_t>(consumed));
        // Once the driver reports failure, no further input is fed.
        if (driver.failed()) break;
    }
    return 0;
}
