#include "websocket/SkelvWebSocketNetworkThread.hpp"

#include <cstdlib>

#include "core/Log.hpp"

namespace skelv {

SkelvWebSocketNetworkThread& SkelvWebSocketNetworkThread::sharedNetworkThread() {
    // Deliberately leaked: the thread serves sockets until the process ends.
    static SkelvWebSocketNetworkThread* shared = new SkelvWebSocketNetworkThread();
    return *shared;
}

SkelvWebSocketNetworkThread::SkelvWebSocketNetworkThread() {
    std::thread([this] { main(); }).detach();
}

asio::io_context& SkelvWebSocketNetworkThread::runLoop() {
    _waitGroup.wait();
    return _runLoop;
}

void SkelvWebSocketNetworkThread::main() {
    _waitGroup.count_down();
    for (;;) {
        try {
            _runLoop.run();
        } catch (const std::exception& e) {
            // A handler must never take the network down for every socket.
            log::printf(log::Level::Error, "SkelvWebSocketNetworkThread: handler threw: %s", e.what());
            continue;
        }
        break;
    }
    log::error("SkelvWebSocketNetworkThread should never exit.");
    std::abort();
}

}  // namespace skelv
