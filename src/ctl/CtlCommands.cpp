#include "ctl/CtlCommand.hpp"

namespace skelv::ctl {

int runArchive(Args args);
int runSnapshot(Args args);

namespace {
constexpr Command kCommands[] = {
    {"archive", "encode typed JSON as a keyed archive, or decode one to typed JSON", runArchive},
    {"snapshot", "run the collectors once (or --count N times) and print the snapshot", runSnapshot},
};
}  // namespace

std::span<const Command> commands() {
    return kCommands;
}

}  // namespace skelv::ctl
