/*
 * Builds the subcommand table that skelvctl lists and dispatches from. It adapts the argc/argv
 * control commands to the shared span-of-arguments form.
 */
#include "ctl/CtlCommand.hpp"

#include <string>
#include <vector>

#include "ctl/ControlCommands.hpp"

namespace skelv::ctl {

// Defined in ArchiveCommand.cpp and SnapshotCommand.cpp.
int runArchive(Args args);
int runSnapshot(Args args);

namespace {

// The control commands take argv with their own name first.
template <int (*Run)(int, char**)>
int withArgv(std::string_view name, Args args) {
    // The strings are copied so each argv pointer has writable storage that lives until Run
    // returns. argv ends with a null pointer that argc does not count, so "set a=1" gives argc 2.
    std::vector<std::string> owned{std::string(name)};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    return Run(static_cast<int>(owned.size()), argv.data());
}

int runStatus(Args a) { return withArgv<runStatusCommand>("status", a); }
int runStart(Args a) { return withArgv<runStartCommand>("start", a); }
int runStop(Args a) { return withArgv<runStopCommand>("stop", a); }
int runSet(Args a) { return withArgv<runSetCommand>("set", a); }
int runWatch(Args a) { return withArgv<runWatchCommand>("watch", a); }

constexpr Command kCommands[] = {
    {"status", "show the daemon's status (--json for all of it)", runStatus},
    {"start", "start the daemon's connection", runStart},
    {"stop", "stop the daemon's connection", runStop},
    {"set", "change settings: set KEY=VALUE...", runSet},
    {"watch", "print the status each time it changes", runWatch},
    {"archive", "encode typed JSON as a keyed archive, or decode one to typed JSON", runArchive},
    {"snapshot", "run the collectors once (or --count N times) and print the snapshot", runSnapshot},
};
}  // namespace

std::span<const Command> commands() {
    return kCommands;
}

}  // namespace skelv::ctl
