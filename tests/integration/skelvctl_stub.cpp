// Stand-in for skelvctl's dispatcher, so the control commands can be driven
// end to end before the tool itself is assembled.

#include <cstdio>
#include <cstring>

#include "ctl/ControlCommands.hpp"

int main(int argc, char** argv) {
    using namespace skelv::ctl;
    struct Command {
        const char* name;
        int (*run)(int, char**);
    };
    const Command commands[] = {{"status", runStatusCommand}, {"start", runStartCommand},
                                {"stop", runStopCommand},     {"set", runSetCommand},
                                {"watch", runWatchCommand}};
    if (argc >= 2)
        for (const Command& c : commands)
            if (std::strcmp(argv[1], c.name) == 0) return c.run(argc - 1, argv + 1);
    std::fprintf(stderr, "usage: skelvctl status|start|stop|set|watch ...\n");
    return 2;
}
