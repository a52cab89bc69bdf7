// skelvctl snapshot on the laptop fixture, its output taken from standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "ctl/SnapshotCommand.hpp"

namespace skelv::ctl {
namespace {

// The exit status of one command run, and its standard output split into lines without newlines.
struct Run {
    int status = 0;
    std::vector<std::string> lines;
};

// The argv views point into args, so args must outlive the runSnapshot call. File descriptor 1 is
// pointed at a mkstemp file during the run and then restored from the dup.
Run snapshot(std::vector<std::string> args) {
    std::vector<std::string_view> argv(args.begin(), args.end());
    char path[] = "/tmp/skelv-snapshot-XXXXXX";
    const int fd = ::mkstemp(path);
    // Flushes earlier buffered output first so it does not land in the capture file.
    std::fflush(stdout);
    const int saved = ::dup(1);
    ::dup2(fd, 1);
    Run r;
    r.status = runSnapshot(Args(argv));
    // Flushes again before restoring fd 1, or the command's buffered output would go to the real
    // stdout.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(fd);
    // The file is read by path after the descriptor is closed, then unlinked.
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) r.lines.push_back(line);
    ::unlink(path);
    return r;
}

// --count 2 must give exactly two lines, and the second one is inspected. rfind(prefix, 0) == 0 is
// a starts-with test.
TEST(SnapshotCommand, PrintsOneTypedJsonLinePerSample) {
    const std::string root = std::string(SKELV_FIXTURES_DIR) + "/laptop";
    auto r = snapshot(
        {"--root", root, "--only", "cpu,memory,computer,battery", "--count", "2", "--interval", "0.01"});
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.lines.size(), 2u);
    const std::string& line = r.lines[1];
    EXPECT_EQ(line.rfind("{\"date\":{\"$date\":", 0), 0u) << line.substr(0, 60);
    EXPECT_NE(line.find("\"kSkelvCPUInfo\":{\"logicalCpuUsage\":[{\"cpuID\":0,\"usage\":"),
              std::string::npos);
    EXPECT_NE(line.find("\"physicalRam\":16694710272"), std::string::npos);
    EXPECT_NE(line.find("\"OSName\":\"bookworm\""), std::string::npos);
    EXPECT_NE(line.find("\"batteries\":[{\"capacity\":81,"), std::string::npos);
    // --only leaves out the network section entirely.
    EXPECT_EQ(line.find("kSkelvNetworkInfo"), std::string::npos) << "not asked for";
    EXPECT_NE(line.find("\"alerts\":[]"), std::string::npos);
    // Reals stay reals in typed JSON even when whole.
    EXPECT_NE(line.find("\"bootTime\":"), std::string::npos);
}

TEST(SnapshotCommand, PrettyOutputAndUsageErrors) {
    const std::string root = std::string(SKELV_FIXTURES_DIR) + "/vm";
    auto pretty = snapshot({"--root", root, "--only", "memory", "--pretty"});
    EXPECT_EQ(pretty.status, 0);
    EXPECT_GT(pretty.lines.size(), 10u);
    // Usage errors exit with 64: a zero count, a negative interval, an unknown section name and an
    // unknown flag. --help exits 0 and prints usage to standard output.
    EXPECT_EQ(snapshot({"--count", "0"}).status, 64);
    EXPECT_EQ(snapshot({"--interval", "-1"}).status, 64);
    EXPECT_EQ(snapshot({"--only", "cpu,gpu"}).status, 64);
    EXPECT_EQ(snapshot({"--bogus"}).status, 64);
    auto help = snapshot({"--help"});
    EXPECT_EQ(help.status, 0);
    ASSERT_FALSE(help.lines.empty());
    EXPECT_EQ(help.lines[0].rfind("usage: skelvctl snapshot", 0), 0u);
}

}  // namespace
}  // namespace skelv::ctl
