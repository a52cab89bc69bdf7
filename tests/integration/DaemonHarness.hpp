#pragma once
// Runs the real skelvd on a private dbus-daemon with its own settings
// directory, and the programs that drive it. Every wait is bounded; the
// destructor stops whatever is still running.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace skelv::testing {

using Env = std::map<std::string, std::string>;

/// A child process with its output going to files.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// Starts argv[0] (searched in PATH) with the current environment plus env.
    void start(const std::vector<std::string>& argv, const Env& env, const std::filesystem::path& stdoutFile,
               const std::filesystem::path& stderrFile);
    /// SIGTERM, then SIGKILL when it has not ended within the grace time. Returns the wait status.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
    void kill9();
    bool running();
    /// Waits for the exit; -1 when it did not end in time (it is then killed).
    int wait(std::chrono::milliseconds limit);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

struct CommandResult {
    int exitCode = -1;  // -1: killed or timed out
    std::string out;
    std::string err;
};

std::string readFile(const std::filesystem::path& path);
/// Polls until done() holds; false on timeout.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

class DaemonHarness {
public:
    DaemonHarness();
    ~DaemonHarness();

    /// Starts a private bus from the given configuration (default: the local-run one).
    void startBus(const std::filesystem::path& config = {});
    /// Starts skelvd (with extraEnv added) and waits until it owns its name; false if it did not.
    bool startDaemon(const Env& extraEnv = {});
    /// SIGTERM; returns the exit code (-1 when it did not exit by itself in time).
    int stopDaemon();
    void killDaemon();
    bool daemonRunning() { return daemon_.running(); }

    /// Runs a program with the bus and settings environment, bounded in time.
    CommandResult run(const std::vector<std::string>& argv, const Env& extraEnv = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(15));
    CommandResult skelvctl(const std::vector<std::string>& args);
    /// gdbus call of a method of the status interface.
    CommandResult statusCall(const std::string& method, const std::vector<std::string>& args = {});
    /// gdbus emit of a Notification signal; userInfo in GVariant text form.
    CommandResult emitNotification(const std::string& name, const std::string& userInfo = "@a{sv} {}",
                                   const std::string& object = "com.brevik.SkelvDaemon");

    /// Starts "gdbus monitor" on the daemon's name; countSignals() reads what it saw.
    void startSignalMonitor();
    int countStatusChanged();

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path prefsDir() const { return dir_ / "prefs"; }
    std::filesystem::path prefsFile() const { return prefsDir() / "com.brevik.SkelvDaemon.plist"; }
    std::string daemonLog() const { return readFile(dir_ / "skelvd.log"); }
    const std::string& busAddress() const { return busAddress_; }
    Env environment() const;

private:
    std::filesystem::path dir_;
    std::string busAddress_;
    ChildProcess bus_;
    ChildProcess daemon_;
    ChildProcess monitor_;
    int daemonStarts_ = 0;
};

}  // namespace skelv::testing
