/*
 * Spawns child processes with posix_spawnp, with stdin from /dev/null and stdout and stderr
 * appended to files, and reaps them by polling waitpid. ChildProcess keeps the pid and the last
 * wait status. A normal exit is recorded by running(), and a forced one by kill9(), so stop() and
 * wait() return whatever those two stored. DaemonHarness makes a private temporary directory and
 * starts dbus-daemon on a socket inside it. It then runs skelvd and short-lived commands with an
 * environment pointing at that bus and at a prefs folder in the same directory. The destructor
 * stops the monitor, the daemon and then the bus, and removes the directory.
 */
#include "DaemonHarness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace skelv::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file as raw bytes. A missing or unreadable file gives an empty string, because
// the failed stream yields an empty iterator range.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// done() is checked before the deadline, so a condition that already holds returns true even with
// a zero limit. After that it polls every 20 ms, and done() runs once more after the last sleep
// before the deadline is checked.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// Only a child that has not been reaped yet is stopped, with a 2 s grace before SIGKILL.
ChildProcess::~ChildProcess() {
    if (pid_ > 0) stop(2s);
}

// The child gets this process's environ with env laid over it by name, so env overrides inherited
// values. Entries without '=' are dropped. argp and envp point into the local copies args and
// envStrings, which must stay alive until posix_spawnp returns.
void ChildProcess::start(const std::vector<std::string>& argv, const Env& env, const fs::path& stdoutFile,
                         const fs::path& stderrFile) {
    Env merged;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq) merged[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output files are opened for append, so a second start with the same paths adds to the
    // earlier output instead of truncating it.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // posix_spawnp returns an error number rather than setting errno, which is why strerror(rc) is
    // used below.
    const int rc = ::posix_spawnp(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Clears the status of any earlier run, so a new child never reports an old exit.
    status_ = -1;
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
}

// Non-blocking reap. Once waitpid returns this pid, the status is kept and pid_ becomes -1, so
// later calls return false and the status stays readable.
bool ChildProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = status;
        pid_ = -1;
        return false;
    }
    return true;
}

// On timeout the child is killed and reaped, and -1 is returned instead of that kill's status.
int ChildProcess::wait(std::chrono::milliseconds limit) {
    if (!waitUntil([this] { return !running(); }, limit)) {
        kill9();
        return -1;
    }
    return status_;
}

// A child that has already ended returns its recorded status without being signalled. Otherwise it
// gets SIGTERM, polling for the grace time, and then SIGKILL. The result is the raw wait status,
// or -1 if nothing was ever recorded.
int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (!running()) return status_;
    ::kill(pid_, SIGTERM);
    if (waitUntil([this] { return !running(); }, grace)) return status_;
    kill9();
    return status_;
}

// Blocks in waitpid until the killed child is reaped, so no zombie remains.
void ChildProcess::kill9() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
    pid_ = -1;
}

// mkdtemp rewrites the trailing X's in place, so the string is built first and its buffer is
// passed. The prefs directory is created at once, so settings can be written before the daemon
// starts.
DaemonHarness::DaemonHarness() {
    std::string t = (fs::temp_directory_path() / "skelv-it-XXXXXX").string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = t;
    fs::create_directories(prefsDir());
}

// The bus is stopped last because the other two use it. Setting SKELV_KEEP_TEST_DIR keeps the
// directory for inspection, and removal errors are ignored.
DaemonHarness::~DaemonHarness() {
    monitor_.stop(1s);
    daemon_.stop();
    bus_.stop();
    if (!::getenv("SKELV_KEEP_TEST_DIR")) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

// busAddress_ stays empty until startBus() has run.
Env DaemonHarness::environment() const {
    return Env{{"DBUS_SYSTEM_BUS_ADDRESS", busAddress_},
               {"SKELV_PREFS_DIR", prefsDir().string()},
               {"SKELV_LOG_STDERR", "1"},
               // Loopback only: the public-address test goes to a port nobody serves
               // unless a test points it at its own server.
               {"SKELV_ADDRESS_TEST_URL", "http://127.0.0.1:9"},
               {"SKELV_ACCOUNT_CHECK_URL", "http://127.0.0.1:9"}};
}

void DaemonHarness::startBus(const fs::path& config) {
    // An empty path selects the packaged local-bus configuration under the source tree.
    const fs::path conf = config.empty() ? fs::path(SKELV_SOURCE_DIR) / "packaging/local-bus.conf" : config;
    busAddress_ = "unix:path=" + (dir_ / "bus").string();
    bus_.start({"dbus-daemon", "--config-file=" + conf.string(), "--address=" + busAddress_, "--nofork",
                "--nopidfile"},
               {}, dir_ / "bus.out", dir_ / "bus.err");
    // dbus-daemon creates the socket file when it starts listening, so the file's existence is the
    // readiness sign.
    if (!waitUntil([&] { return fs::exists(dir_ / "bus"); }))
        throw std::runtime_error("dbus-daemon did not start: " + readFile(dir_ / "bus.err"));
}

// Ready means the process is still alive and the bus reports the name as owned, checked by running
// gdbus on each poll. A daemon that exits early makes this stay false until the default 10 s
// limit.
bool DaemonHarness::startDaemon(const Env& extraEnv) {
    ++daemonStarts_;
    Env env = environment();
    // extraEnv overrides the harness values key by key.
    for (const auto& [k, v] : extraEnv) env[k] = v;
    daemon_.start({SKELVD_PATH}, env, dir_ / "skelvd.out", dir_ / "skelvd.log");
    return waitUntil([&] {
        if (!daemon_.running()) return false;
        const auto r = run({"gdbus", "call", "--system", "--dest", "org.freedesktop.DBus", "--object-path",
                            "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                            "com.brevik.SkelvDaemon"});
        return r.out.find("true") != std::string::npos;
    });
}

int DaemonHarness::stopDaemon() {
    const int status = daemon_.stop();
    // Gives -1 for death by signal, including the SIGKILL after the grace, and when no status was
    // recorded.
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void DaemonHarness::killDaemon() { daemon_.kill9(); }

CommandResult DaemonHarness::run(const std::vector<std::string>& argv, const Env& extraEnv,
                                 std::chrono::milliseconds limit) {
    // The static counter gives every command its own file pair, such as cmd1.out and cmd2.out,
    // across all harnesses in the process.
    static std::atomic<int> counter{0};
    const std::string stem = (dir_ / ("cmd" + std::to_string(++counter))).string();
    Env env = environment();
    for (const auto& [k, v] : extraEnv) env[k] = v;
    ChildProcess child;
    CommandResult result;
    child.start(argv, env, stem + ".out", stem + ".err");
    // On timeout the child is killed and exitCode becomes -1, but whatever it wrote before that is
    // still returned.
    const int status = child.wait(limit);
    result.exitCode = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readFile(stem + ".out");
    result.err = readFile(stem + ".err");
    // Output files are removed once read, so the directory does not grow with every command.
    fs::remove(stem + ".out");
    fs::remove(stem + ".err");
    return result;
}

CommandResult DaemonHarness::skelvctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{SKELVCTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

// method is appended to the status interface name. args are passed through as gdbus arguments in
// GVariant text.
CommandResult DaemonHarness::statusCall(const std::string& method, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"gdbus", "call", "--system", "--dest", "com.brevik.SkelvDaemon",
                                  "--object-path", "/com/brevik/SkelvDaemon", "--method",
                                  "com.brevik.SkelvDaemon.Status." + method};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

CommandResult DaemonHarness::emitNotification(const std::string& name, const std::string& userInfo,
                                              const std::string& object) {
    // Emitted from a fixed object path, with name, object and userInfo as the signal's three
    // arguments in that order.
    return run({"gdbus", "emit", "--system", "--object-path", "/com/example/Pane", "--signal",
                "com.brevik.SkelvDaemon.Notifications.Notification", name, object, userInfo});
}

void DaemonHarness::startSignalMonitor() {
    // stdbuf -oL makes gdbus flush each line, so monitor.out can be read while it runs.
    monitor_.start({"stdbuf", "-oL", "gdbus", "monitor", "--system", "--dest", "com.brevik.SkelvDaemon"},
                   environment(), dir_ / "monitor.out", dir_ / "monitor.err");
    // Ready once it has resolved the owner of the name.
    if (!waitUntil([&] { return readFile(dir_ / "monitor.out").find("is owned by") != std::string::npos; }))
        throw std::runtime_error("gdbus monitor did not start: " + readFile(dir_ / "monitor.err"));
}

int DaemonHarness::countStatusChanged() {
    // Counts every occurrence of the Status Changed tuple opener in all the output so far. Each
    // search resumes one character past the previous hit, so repeated signals are each counted.
    const std::string text = readFile(dir_ / "monitor.out");
    int n = 0;
    for (auto pos = text.find("('Status Changed',"); pos != std::string::npos;
         pos = text.find("('Status Changed',", pos + 1))
        ++n;
    return n;
}

}  // namespace skelv::testing
