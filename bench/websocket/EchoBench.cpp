// Round-trip echo benchmark client on SkelvWebSocket:
//   skelv_ws_echo_bench URL COUNT PAYLOAD_FILE IN_FLIGHT [--no-deflate]
// Sends COUNT binary messages of the payload file's bytes, keeping IN_FLIGHT unanswered,
// and prints one result line (payload bytes one way per second as MB/s, 10^6 bytes).

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "websocket/SkelvWebSocket.hpp"

namespace {

// Drives the echo loop entirely from socket callbacks on the main context. Its ok and seconds
// fields are read by main only after run() returns.
class Bench : public skelv::SkelvWebSocketDelegate {
public:
    Bench(asio::io_context& main, skelv::Data payload, long count, long inFlight)
        : _main(main), _payload(std::move(payload)), _count(count), _inFlight(inFlight) {}

    // Starts the clock at open and sends up to IN_FLIGHT messages at once, never more than COUNT
    // in total.
    void didOpen(skelv::SkelvWebSocket& socket) override {
        _start = std::chrono::steady_clock::now();
        for (long i = 0; i < _inFlight && _sent < _count; ++i) sendOne(socket);
    }
    // Each echo of the right length frees one in-flight slot, which is refilled while messages
    // remain. The COUNT-th echo stops the clock, sets ok and closes the socket. A length mismatch
    // stops the loop with ok still false.
    void didReceiveMessage(skelv::SkelvWebSocket& socket, const skelv::SkelvWebSocketMessage& m) override {
        if (m.data.size() != _payload.size()) {
            std::fprintf(stderr, "echo of %zu bytes, sent %zu\n", m.data.size(), _payload.size());
            _main.stop();
            return;
        }
        if (++_received == _count) {
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
            ok = true;
            socket.close();
            return;
        }
        if (_sent < _count) sendOne(socket);
    }
    // Closing or failing stops the main context, which is what lets main.run() return.
    void didCloseWithCode(skelv::SkelvWebSocket&, std::int64_t, const std::optional<std::string>&, bool) override {
        _main.stop();
    }
    void didFailWithError(skelv::SkelvWebSocket&, const skelv::SkelvWebSocketError& e) override {
        std::fprintf(stderr, "fail: %s\n", e.localizedDescription.c_str());
        _main.stop();
    }
    bool ok = false;
    double seconds = 0;

private:
    void sendOne(skelv::SkelvWebSocket& socket) {
        ++_sent;
        socket.send(_payload);
    }
    asio::io_context& _main;
    skelv::Data _payload;
    long _count, _inFlight, _sent = 0, _received = 0;
    std::chrono::steady_clock::time_point _start;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s URL COUNT PAYLOAD_FILE IN_FLIGHT [--no-deflate]\n", argv[0]);
        return 2;
    }
    // Deflate stays on unless the fifth argument is exactly --no-deflate.
    const bool deflate = !(argc > 5 && std::strcmp(argv[5], "--no-deflate") == 0);
    std::ifstream in(argv[3], std::ios::binary);
    skelv::Data payload((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const long count = std::atol(argv[2]);
    const long inFlight = std::atol(argv[4]);

    asio::io_context main(1);
    skelv::SkelvWebSocket::setMainContext(main);
    // The work guard keeps run() from returning while nothing is queued. It is never released, so
    // only stop() ends the loop.
    auto guard = asio::make_work_guard(main);
    Bench bench(main, payload, count, inFlight);
    auto socket = skelv::SkelvWebSocket::clientSocketWithRequest({argv[1], {}, 10});
    socket->setDelegate(&bench);
    socket->setPerMessageDeflateEnabled(deflate);
    socket->setMaxMessageLength(64u << 20);
    socket->open();
    main.run();
    if (!bench.ok) return 1;
    // For example, 1000 messages of 1,000,000 bytes in 2 s print msgs/s=500 and MB/s=500.0.
    std::printf("skelv size=%zu count=%ld inflight=%ld deflate=%s msgs/s=%.0f MB/s=%.1f\n", payload.size(), count,
                inFlight, deflate ? "yes" : "no", count / bench.seconds,
                static_cast<double>(count) * static_cast<double>(payload.size()) / bench.seconds / 1e6);
    std::fflush(stdout);
    // Exits without running destructors or atexit handlers, which is why stdout is flushed first:
    // _Exit does not flush it.
    std::_Exit(0);
}
