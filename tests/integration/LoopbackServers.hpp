#pragma once
// The loopback servers the daemon talks to under test: the monitoring server
// (tests/server/skelv_test_server.py) and the account-check and address-test
// HTTP server (tests/server/account_check_server.py). Each picks a free port on
// 127.0.0.1 and is stopped with its owner.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "DaemonHarness.hpp"

namespace skelv::testing {

class LoopbackServer {
public:
    /// Starts tests/server/<script> with args; waits for its READY line.
    LoopbackServer(const std::filesystem::path& dir, const std::string& name, const std::string& script,
                   std::vector<std::string> args)
        : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
        std::vector<std::string> argv{"/usr/bin/python3",
                                      std::string(SKELV_SOURCE_DIR) + "/tests/server/" + script};
        argv.insert(argv.end(), args.begin(), args.end());
        // A READY line left by an earlier server of the same name must not count.
        std::filesystem::remove(out_);
        std::filesystem::remove(err_);
        process_.start(argv, {}, out_, err_);
        if (!waitUntil([&] { return readFile(out_).find("READY port=") != std::string::npos; }))
            throw std::runtime_error(script + " did not start: " + readFile(err_));
        const std::string out = readFile(out_);
        port_ = std::stoi(out.substr(out.find("READY port=") + 11));
    }
    int port() const { return port_; }
    std::string output() const { return readFile(out_); }
    void stop() { process_.stop(); }

private:
    std::filesystem::path out_;
    std::filesystem::path err_;
    ChildProcess process_;
    int port_ = 0;
};

/// The lines of a file that contain every one of the fragments.
inline std::vector<std::string> linesWith(const std::filesystem::path& file,
                                          const std::vector<std::string>& all) {
    std::vector<std::string> found;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (std::all_of(all.begin(), all.end(),
                        [&](const std::string& f) { return line.find(f) != std::string::npos; }))
            found.push_back(line);
    }
    return found;
}

/// A settings file for a daemon that starts at once and reports every second.
inline void writeSettings(const std::filesystem::path& file, const std::string& extraEntries) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
                           "<key>startAtLaunch</key><true/>\n"
                           "<key>updateInterval</key><integer>1</integer>\n"
                        << extraEntries << "</dict></plist>\n";
}

inline std::string selfHosted(int port) {
    return "<key>serverAddress</key><string>127.0.0.1</string>\n<key>serverPort</key><integer>" +
           std::to_string(port) + "</integer>\n";
}

}  // namespace skelv::testing
