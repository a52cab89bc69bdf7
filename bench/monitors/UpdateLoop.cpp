// Runs N full updates of the five collectors (or N floor reads) and exits, for
// counting system calls per update with strace (bench/monitors/syscalls.sh).
// ROOT "fixture" builds and reads the 64-processor, 32-interface server tree.
#include <asio/io_context.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "../../tests/fixtures/ServerTree.hpp"
#include "monitors/SystemSource.hpp"
#include "platform/linux/LinuxCollectors.hpp"

namespace {
class NoHttp : public skelv::HttpClient {
public:
    void get(const std::string&, std::function<void(skelv::HttpResult)>) override {}
};
}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: bench_collectors_update_loop ROOT|fixture COUNT\n";
        return 64;
    }
    std::string root = argv[1];
    if (root == "fixture") {
        // The 64-processor, 32-interface server tree of the benchmark.
        root = (std::filesystem::temp_directory_path() / "skelv-bench-server-tree").string();
        skelv::fixtures::ServerTree{root, 64, 32}.build();
    }
    const long count = std::strtol(argv[2], nullptr, 10);
    skelv::platform::installLinuxSystemSource(root);
    asio::io_context io;
    skelv::platform::LinuxCollectorOptions options;
    options.root = root;
    options.http = std::make_shared<NoHttp>();
    auto list = skelv::platform::makeLinuxCollectors(io, options).release();
    for (long n = 0; n < count; ++n) {
        for (auto& m : list) {
            (void)m->getData(3);
            (void)m->getAlerts();
        }
    }
    return 0;
}
