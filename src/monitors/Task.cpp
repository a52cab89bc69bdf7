/*
 * Runs a helper with posix_spawn, with its stdout and stderr sent into two close-on-exec pipes. It
 * then polls both pipes until each reaches end of file, keeping stdout and discarding stderr. A
 * deadline and an output cap can end the loop early; the child is then killed. Once spawned, the
 * child is always reaped with waitpid before the function returns.
 */
#include "monitors/Task.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Log.hpp"
#include "monitors/TextUtil.hpp"

extern char** environ;

namespace skelv {
namespace {

// The cap counts standard output only; standard error is read and dropped, so it never grows
// memory.
constexpr std::size_t kMaxOutput = 16 * 1024 * 1024;

struct Pipe {
    int fd[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of the child, which receives only the dup2 copies
    // on fds 1 and 2.
    bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
    void closeRead() {
        if (fd[0] >= 0) ::close(fd[0]);
        fd[0] = -1;
    }
    void closeWrite() {
        if (fd[1] >= 0) ::close(fd[1]);
        fd[1] = -1;
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
};

}  // namespace

std::string outputFromTask(const std::string& path, const std::vector<std::string>& arguments,
                           std::chrono::milliseconds timeLimit) {
    Pipe out;
    Pipe err;
    if (!out.open() || !err.open()) {
        log::printf(log::Level::Error, "%s: %s", path.c_str(), std::strerror(errno));
        return "";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends here, or the read ends would never see end of file while
    // the parent itself still holds a writer.
    out.closeWrite();
    err.closeWrite();
    if (rc != 0) {
        log::printf(log::Level::Error, "%s: %s", path.c_str(), std::strerror(rc));
        return "";
    }

    std::string output;
    bool timedOut = false;
    bool tooLong = false;
    // The deadline uses steady_clock, so changes to the wall clock neither lengthen nor shorten
    // the limit.
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    char buf[16384];
    pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
    int openCount = 2;
    while (openCount > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The wait left is recomputed each pass: with a 10 s limit and a wake-up after 3 s, the
        // next poll waits 7000 ms.
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        const int n = ::poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0) {
            // A signal restarts the wait; any other poll error stops reading, and the output
            // gathered so far is kept.
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            // POLLHUP and POLLERR also lead to a read, so end of file or an error is seen and the
            // slot retired; retired slots hold -1, which poll ignores.
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
            if (got > 0) {
                if (k == 0) {
                    // A chunk that would push stdout past the cap is not appended, and every slot
                    // is treated as closed at once.
                    if (output.size() + static_cast<std::size_t>(got) > kMaxOutput) {
                        tooLong = true;
                        openCount = 0;
                        break;
                    }
                    output.append(buf, static_cast<std::size_t>(got));
                }
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[k].fd = -1;
                --openCount;
            }
        }
    }
    if (timedOut || tooLong) ::kill(pid, SIGKILL);
    int status = 0;
    // The child is reaped even when it was killed, so no zombie is left behind; its exit status is
    // not examined.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
        log::printf(log::Level::Error, "%s did not finish within %lld ms", path.c_str(),
                    static_cast<long long>(timeLimit.count()));
        return "";
    }
    if (tooLong) {
        log::printf(log::Level::Error, "%s wrote too much output", path.c_str());
        return "";
    }
    if (!isValidUtf8(output)) return "";
    return output;
}

}  // namespace skelv
