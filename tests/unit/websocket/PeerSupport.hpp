/*
 * Starts helper peer processes and runs a real SkelvWebSocket against them. PeerProcess spawns a
 * command with piped stdin and stdout. It blocks until a reader thread sees the READY line, the
 * process exits or 20 seconds pass, and it tears everything down in stop(). RecordingClient owns
 * one client socket whose callbacks go to its own io_context. run() spins that context until a
 * close, a failure or the timer stops it, and settle() spins it a short fixed time more.
 */
#pragma once
// Loopback peers for integration tests: a child process that prints "READY <port>" once it
// listens on 127.0.0.1, and a client that records socket events with a time bound.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "websocket/SkelvWebSocket.hpp"

extern char** environ;

namespace skelv::test {

inline std::string peersDir() { return std::string(SKELV_SOURCE_DIR) + "/tests/peers"; }

/// Runs a peer from tests/peers: waits for its "READY <port>" line and keeps draining its output
/// (a peer whose pipe fills up would stall).
class PeerProcess {
public:
    explicit PeerProcess(std::vector<std::string> argv) {
        int in[2], out[2];
        // Close-on-exec: later peers must not inherit this one's pipes.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In the child, in's read end becomes stdin and out's write end becomes stdout; the
        // parent's ends are closed there.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawnp(&_pid, args[0], &actions, nullptr, args.data(), environ) != 0) _pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's ends; otherwise the reader would never see end-of-file
        // after the child exits.
        close(in[0]);
        close(out[1]);
        _stdin = in[1];
        _stdout = fdopen(out[0], "r");
        _reader = std::thread([this] {
            char line[4096];
            // Drains every line for the process's lifetime but keeps only the first READY port.
            while (_stdout && std::fgets(line, sizeof line, _stdout)) {
                unsigned p = 0;
                if (_ready == 0 && std::sscanf(line, "READY %u", &p) == 1) _ready = p;
            }
        });
        // A peer that dies or prints nothing leaves port 0.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (_ready == 0 && std::chrono::steady_clock::now() < deadline && alive()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        port = static_cast<unsigned short>(_ready.load());
        if (port == 0) stop();
    }
    ~PeerProcess() { stop(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    unsigned short port = 0;
    std::string url(const std::string& scheme = "ws", const std::string& path = "/") const {
        return scheme + "://127.0.0.1:" + std::to_string(port) + path;
    }

private:
    // waitpid with WNOHANG returns 0 while the child runs; a child that has exited is reaped by
    // this check.
    bool alive() const { return _pid > 0 && waitpid(_pid, nullptr, WNOHANG) == 0; }
    void stop() {
        // Closing stdin first gives a peer reading it end-of-file before the signal.
        if (_stdin >= 0) close(_stdin);
        _stdin = -1;
        if (_pid > 0) {
            kill(_pid, SIGTERM);  // ends the reader's fgets too
            waitpid(_pid, nullptr, 0);
            _pid = -1;
        }
        // The reader is joined before fclose, so it never reads from a closed stream.
        if (_reader.joinable()) _reader.join();
        if (_stdout) std::fclose(_stdout);
        _stdout = nullptr;
    }
    pid_t _pid = -1;
    int _stdin = -1;
    FILE* _stdout = nullptr;
    std::atomic<unsigned> _ready{0};
    std::thread _reader;
};

/// Records every callback of one socket; callbacks run on a private io_context.
class RecordingClient : public SkelvWebSocketDelegate {
public:
    std::vector<std::string> events;
    std::vector<SkelvWebSocketMessage> messages;
    std::vector<Data> pongs;
    std::shared_ptr<SkelvWebSocket> socket;
    int terminalEvents = 0;
    std::function<void(RecordingClient&)> onOpen;
    std::function<void(RecordingClient&, const SkelvWebSocketMessage&)> onMessage;

    // Callbacks are routed to context from construction, but the delegate is only set in run().
    explicit RecordingClient(const std::string& url, double timeout = 10) {
        socket = SkelvWebSocket::clientSocketWithRequest({url, {}, timeout});
        socket->setDelegateQueue(context);
    }
    // context is declared last, so it is destroyed first among members; resetting the socket here
    // releases it while context still exists.
    ~RecordingClient() override { socket.reset(); }

    /// Opens and runs callbacks until a close or fail arrives (or the bound passes).
    void run(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        socket->setDelegate(this);
        // Only a socket still Connecting is opened, so calling run() again keeps spinning without
        // reopening.
        if (socket->readyState() == SkelvWebSocket::Connecting) socket->open();
        runFor(bound);
    }
    void runFor(std::chrono::milliseconds bound) {
        asio::steady_timer timer(context, bound);
        // A cancelled wait, as when the timer is destroyed after an earlier stop, records nothing;
        // only a real expiry adds "test time-out".
        timer.async_wait([this](const std::error_code& ec) {
            if (!ec) {
                events.push_back("test time-out");
                context.stop();
            }
        });
        auto guard = asio::make_work_guard(context);
        // restart() is needed because a terminal callback or an earlier bound left the context
        // stopped; the guard keeps run() waiting while nothing is queued.
        context.restart();
        context.run();
    }
    /// Runs a little longer to catch callbacks that must not come.
    void settle(std::chrono::milliseconds extra = std::chrono::milliseconds(300)) {
        asio::steady_timer timer(context, extra);
        // Stops on expiry and cancellation alike and records nothing itself; callbacks arriving
        // meanwhile still append events.
        timer.async_wait([this](const std::error_code&) { context.stop(); });
        auto guard = asio::make_work_guard(context);
        context.restart();
        context.run();
    }

    void didOpen(SkelvWebSocket&) override {
        events.push_back("open");
        if (onOpen) onOpen(*this);
    }
    void didReceiveMessage(SkelvWebSocket&, const SkelvWebSocketMessage& m) override {
        events.push_back(std::string(m.isText ? "text " : "binary ") + std::to_string(m.data.size()));
        messages.push_back(m);
        if (onMessage) onMessage(*this, m);
    }
    void didReceivePong(SkelvWebSocket&, const Data& p) override {
        events.push_back("pong " + std::string(p.begin(), p.end()));
        pongs.push_back(p);
    }
    void didCloseWithCode(SkelvWebSocket&, std::int64_t code, const std::optional<std::string>& reason,
                          bool clean) override {
        events.push_back("close " + std::to_string(code) + (clean ? " clean " : " unclean ") + reason.value_or(""));
        ++terminalEvents;
        // Close and fail both count as terminal and stop context, which ends the current run().
        context.stop();
    }
    void didFailWithError(SkelvWebSocket&, const SkelvWebSocketError& e) override {
        events.push_back("fail " + std::to_string(e.code) + " " + e.localizedDescription);
        ++terminalEvents;
        context.stop();
    }

    // Concurrency hint 1: callbacks run on the one thread calling run().
    asio::io_context context{1};
};

inline bool haveProgram(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

}  // namespace skelv::test
