#pragma once
// The one process-wide network thread: it runs an io_context for ever. Every
// socket does its I/O and its serial work (a strand) on it.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <latch>
#include <thread>

namespace skelv {

class SkelvWebSocketNetworkThread {
public:
    /// The single instance; the first call starts the thread. Never destroyed.
    static SkelvWebSocketNetworkThread& sharedNetworkThread();

    /// The thread's loop; waits until the thread runs it.
    asio::io_context& runLoop();

private:
    SkelvWebSocketNetworkThread();
    void main();

    std::latch _waitGroup{1};
    asio::io_context _runLoop{1};
    asio::executor_work_guard<asio::io_context::executor_type> _guard{_runLoop.get_executor()};
};

}  // namespace skelv
