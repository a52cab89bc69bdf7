/*
 * Checks where websocket work runs. Every thread asking for the shared network thread must get one
 * io_context that is already running on a separate thread. A socket without a delegate queue must
 * deliver its callbacks on the context given to setMainContext, on whichever thread runs it.
 */
#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <future>
#include <thread>
#include <vector>

#include "websocket/SkelvWebSocket.hpp"
#include "websocket/SkelvWebSocketNetworkThread.hpp"

namespace skelv {
namespace {

TEST(NetworkThread, EveryCallerGetsTheSameRunningLoop) {
    std::vector<std::future<asio::io_context*>> callers;
    for (int i = 0; i < 8; ++i) {
        // Eight concurrent first calls exercise creation of the shared instance from several
        // threads at once.
        callers.push_back(std::async(std::launch::async,
                                     [] { return &SkelvWebSocketNetworkThread::sharedNetworkThread().runLoop(); }));
    }
    asio::io_context* first = callers[0].get();
    for (std::size_t i = 1; i < callers.size(); ++i) EXPECT_EQ(callers[i].get(), first);
    EXPECT_EQ(&SkelvWebSocket::runLoop(), first);

    std::promise<std::thread::id> ran;
    asio::post(*first, [&] { ran.set_value(std::this_thread::get_id()); });
    auto future = ran.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the loop is not running";
    // The posted task ran on the loop's own thread, not on the test thread.
    EXPECT_NE(future.get(), std::this_thread::get_id());
}

class FailureCatcher : public SkelvWebSocketDelegate {
public:
    void didFailWithError(SkelvWebSocket&, const SkelvWebSocketError& e) override {
        thread = std::this_thread::get_id();
        error = e;
        context->stop();
    }
    asio::io_context* context = nullptr;
    std::thread::id thread;
    SkelvWebSocketError error;
};

TEST(Socket, CallbacksGoToTheMainContextWithoutADelegateQueue) {
    static asio::io_context main;  // stays the process's main context after the test
    SkelvWebSocket::setMainContext(main);
    FailureCatcher catcher;
    catcher.context = &main;
    // A URL without a host cannot connect: the failure comes back as a callback, not a crash.
    auto socket = SkelvWebSocket::clientSocketWithRequest({"not a url", {}, 5});
    socket->setDelegate(&catcher);
    socket->open();
    // The guard stops run_for from returning while nothing is queued; the catcher stops the
    // context on failure, and otherwise the five seconds bound the wait.
    auto guard = asio::make_work_guard(main);
    main.run_for(std::chrono::seconds(5));
    EXPECT_EQ(catcher.thread, std::this_thread::get_id());
    EXPECT_EQ(catcher.error.code, 2);
    EXPECT_EQ(catcher.error.localizedDescription, "Invalid URL");
}

}  // namespace
}  // namespace skelv
