// skelvctl: the team's command-line tool around the daemon and its wire format.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ctl/CtlCommand.hpp"

namespace {

void printHelp() {
    std::string text =
        "usage: skelvctl <command> [arguments]\n"
        "       skelvctl <command> --help\n"
        "\n"
        "Commands:\n";
    for (const auto& c : skelv::ctl::commands()) {
        std::string name(c.name);
        // Pads each name to at least 12 columns and always leaves two spaces after it, so
        // "snapshot" (8 letters) becomes 12 wide and a 14-letter name becomes 16.
        name.resize(std::max<std::size_t>(name.size() + 2, 12), ' ');
        text += "  " + name + std::string(c.summary) + "\n";
    }
    std::fputs(text.c_str(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace skelv::ctl;
    // Drops argv[0]; the views point into argv's strings, which last until the program ends.
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) {
        printHelp();
        return kExitUsage;
    }
    if (isHelp(args[0]) || args[0] == "help") {
        printHelp();
        return kExitOk;
    }
    for (const auto& c : commands())
        if (c.name == args[0]) return c.run(Args(args).subspan(1));
    return fail(kExitUsage, "", "unknown command '" + std::string(args[0]) + "' (try 'skelvctl --help')");
}
