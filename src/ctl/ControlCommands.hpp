#pragma once
// skelvctl's daemon-control subcommands. Each takes the subcommand's own
// argument vector (argv[0] is the subcommand name) and returns the exit
// status: 0 done, 1 the daemon could not be reached or did not act, 2 usage.

namespace skelv::ctl {

/// status [--json]: a readable summary (password masked), or the whole status as JSON.
int runStatusCommand(int argc, char** argv);
/// start: asks the daemon to start its connection and waits until it reports running.
int runStartCommand(int argc, char** argv);
/// stop: asks the daemon to stop and waits until it reports stopped.
int runStopCommand(int argc, char** argv);
/// set KEY=VALUE...: sends "Update Settings" with all 13 keys, the published settings with the changes.
int runSetCommand(int argc, char** argv);
/// watch [--json]: one line per "Status Changed" with the refreshed status, until interrupted.
int runWatchCommand(int argc, char** argv);

}  // namespace skelv::ctl
