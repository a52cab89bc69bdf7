#pragma once
// skelvctl snapshot: runs the collectors in-process, as the daemon does at a
// tick, and prints each status snapshot {"date", "info", "alerts"} as one
// typed-JSON line.

#include "ctl/CtlCommand.hpp"

namespace skelv::ctl {

int runSnapshot(Args args);

}  // namespace skelv::ctl
