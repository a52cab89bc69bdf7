#pragma once
// Realistic documents for codec tests and benchmarks: the shapes the daemon sends.

#include <ostream>

#include "core/Value.hpp"

namespace skelv {
/// Test failures show values as typed JSON.
void PrintTo(const Value& v, std::ostream* os);
}  // namespace skelv

namespace skelv::testing {

/// A "monitor:push" envelope around a full status snapshot with `processes` processes
/// (300 give an archive of about 50 KB). Deterministic.
Value makeStatusSnapshotMessage(int processes);

/// A "login:auth" envelope with a monitor login record.
Value makeLoginMessage();

}  // namespace skelv::testing
