/*
 * Integration tests for DbusControlChannel, run against a private session bus that DaemonHarness
 * starts. In the first test the test thread runs the io_context while a SkelvDaemonClient on a
 * second thread reads keys, watches changes and posts notifications. That thread records only its
 * first failure in a string, then posts a stop to the context so run_for returns well before its
 * 30-second cap. The second test checks that PrepareForSleep signals reach the sleep-and-wake
 * observer only from the connection that owns the login1 name.
 */
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <thread>

#include "DaemonHarness.hpp"
#include "ipc/BusNames.hpp"
#include "ipc/DbusControlChannel.hpp"
#include "ipc/SkelvDaemonClient.hpp"

using namespace skelv;
using namespace skelv::testing;
using namespace std::chrono_literals;

// The channel serves the bus from the io_context alone: reads see the status as it
// is at the moment of the read, notifications are handled on the context's thread,
// and a post made outside any bus callback still goes out.
TEST(DbusControlChannel, ServesLiveReadsAndNotificationsFromTheContextThread) {
    DaemonHarness h;
    h.startBus();
    asio::io_context context;
    // The work guard keeps the context running while its queue is briefly empty; only the stop
    // that the client thread posts resets it.
    auto work = asio::make_work_guard(context);
    Dictionary status{{"isRunning", false}, {"counter", 0}};
    std::vector<std::string> received;
    // Starts true and is only ever cleared, so one callback run off the context thread is enough
    // to fail the test.
    std::atomic<bool> handledOnContextThread{true};
    // Taken here because run_for is later called on this same thread, which makes it the thread
    // that runs the context.
    const auto contextThread = std::this_thread::get_id();

    DbusControlChannel channel(context, sdbus::createSessionBusConnectionWithAddress(h.busAddress()));
    // The provider hands back a reference to the live dictionary rather than a copy, so each bus
    // read sees the counter as the timer last set it.
    channel.publishStatus([&]() -> const Dictionary& { return status; });
    channel.observeNotifications([&](const std::string& name, const Dictionary& info) {
        if (std::this_thread::get_id() != contextThread) handledOnContextThread = false;
        received.push_back(name);
        // Start flips isRunning, and Update Settings stores the whole userInfo under echo, which
        // the client then reads back over the bus.
        if (name == "Start") status.set("isRunning", true);
        if (name == "Update Settings") status.set("echo", info);
    });

    // Bumps the status and posts from a timer, outside any bus callback.
    asio::steady_timer ticker(context);
    // Held in a std::function so the timer handler can call it again; each run reschedules itself
    // every 20 ms until cancel delivers an error code and the chain ends.
    std::function<void()> tick = [&] {
        status.set("counter", status.find("counter")->toInt64() + 1);
        channel.postNotification("Status Changed", {});
        ticker.expires_after(20ms);
        ticker.async_wait([&](const std::error_code& ec) {
            if (!ec) tick();
        });
    };
    // The first tick runs synchronously before the context starts, so counter is already 1 when
    // the client first reads it.
    tick();

    // Written only by the client thread and read only after join, so it needs no lock; check keeps
    // just the first failure.
    std::string failure;
    std::thread clientThread([&] {
        auto check = [&](bool ok, const std::string& what) {
            if (!ok && failure.empty()) failure = what;
        };
        try {
            SkelvDaemonClient client(sdbus::createSessionBusConnectionWithAddress(h.busAddress()));
            check(client.daemonIsOnBus(), "name owned");
            check(client.objectForKey("isRunning") == Value(false), "ObjectForKey isRunning");
            check(!client.objectForKey("absent"), "absent key is none");
            const auto first = client.objectForKey("counter")->toInt64();
            // Waiting for the counter to pass first + 2 takes about three 20 ms ticks and shows
            // that reads are not cached.
            check(waitUntil([&] { return client.objectForKey("counter")->toInt64() > first + 2; }),
                  "reads are live");
            int changes = 0;
            // The callback returns true for the first two changes and false on the third, when
            // ++changes reaches 3.
            client.watch([&] { return ++changes < 3; });
            client.postNotification("Start");
            client.postNotification("Update Settings", Dictionary{{"serverPort", std::int32_t(9100)}});
            check(waitUntil([&] { return client.objectForKey("isRunning") == Value(true); }), "Start handled");
            check(waitUntil([&] { return client.getAll().contains("echo"); }), "Update Settings handled");
            const Value echo = *client.objectForKey("echo");
            check(echo.find("serverPort") && echo.find("serverPort")->toInt64() == 9100, "userInfo arrives");
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // The shutdown is posted to the context so the timer is cancelled on the thread that owns
        // it; it also runs after an exception, because the catch does not return.
        asio::post(context, [&] {
            ticker.cancel();
            work.reset();
            context.stop();
        });
    });
    // If the client thread never posts the stop, run_for ends the test after 30 s.
    context.run_for(30s);
    clientThread.join();
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(handledOnContextThread);
    // received is read only after the context has stopped and the client thread has joined.
    EXPECT_NE(std::find(received.begin(), received.end(), "Start"), received.end());
}

TEST(DbusControlChannel, SleepAndWakeComeOnlyFromLogind) {
    DaemonHarness h;
    h.startBus();
    asio::io_context context;
    DbusControlChannel channel(context, sdbus::createSessionBusConnectionWithAddress(h.busAddress()));
    std::vector<bool> seen;
    channel.observeSleepAndWake([&](bool willSleep) { seen.push_back(willSleep); });

    // This connection does not own org.freedesktop.login1 but uses the right path and interface,
    // so only a check on the sender can reject its signal.
    auto impostor = sdbus::createSessionBusConnectionWithAddress(h.busAddress());
    auto fake = sdbus::createObject(*impostor, "/org/freedesktop/login1");
    fake->emitSignal("PrepareForSleep").onInterface("org.freedesktop.login1.Manager").withArguments(true);

    auto logind = sdbus::createSessionBusConnectionWithAddress(h.busAddress());
    // Owning the name makes this connection's signals the only ones expected, in order true then
    // false.
    logind->requestName("org.freedesktop.login1");
    auto manager = sdbus::createObject(*logind, "/org/freedesktop/login1");
    manager->emitSignal("PrepareForSleep").onInterface("org.freedesktop.login1.Manager").withArguments(true);
    manager->emitSignal("PrepareForSleep").onInterface("org.freedesktop.login1.Manager").withArguments(false);

    // Pumps the context in 20 ms slices until two values arrive or 200 slices (4 s) pass, then
    // runs 100 ms more so a late, wrongly accepted signal would also show in seen.
    for (int i = 0; i < 200 && seen.size() < 2; ++i) context.run_for(20ms);
    context.run_for(100ms);
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}
