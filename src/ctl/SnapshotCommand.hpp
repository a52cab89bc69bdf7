#pragma once
// skelvctl snapshot: runs the collectors in-process, as the daemon does at a
// tick, and prints each status snapshot {"date", "info", "alerts"} as one
// typed-JSON line.

namespace skelv::ctl {

/// argv[0] is "snapshot". Returns the process exit status.
int runSnapshotCommand(int argc, char** argv);

}  // namespace skelv::ctl
