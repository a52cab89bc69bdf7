// The one test on the machine it runs on: only what every Linux machine has.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "monitors/SystemSource.hpp"
#include "platform/linux/LinuxCollectors.hpp"

namespace skelv::platform {
namespace {

class NoHttp : public HttpClient {
public:
    // The callback is dropped and never called, so no HTTP result ever reaches the collectors.
    void get(const std::string&, std::function<void(HttpResult)>) override {}
};

TEST(LiveMachine, SomeProcessorsSomeMemoryAndLoopbackNotListed) {
    // This installs a global system source, and setSystemSource(nullptr) at the end removes it
    // again so it does not leak into later tests.
    installLinuxSystemSource("/");
    asio::io_context io;
    LinuxCollectorOptions options;
    options.http = std::make_shared<NoHttp>();
    auto c = makeLinuxCollectors(io, options);
    EXPECT_GT(c.cpu->logicalCpuCount(), 0u);
    auto cpu = c.cpu->getData(3);
    ASSERT_TRUE(cpu);
    EXPECT_FALSE(cpu->find("kSkelvCPUInfo")->find("logicalCpuUsage")->array()->empty());
    auto memory = c.memory->getData(3);
    ASSERT_TRUE(memory);
    EXPECT_GT(memory->find("kSkelvMemoryInfo")->find("physicalRam")->toInt64(), 0);
    auto network = c.network->getData(3);
    ASSERT_TRUE(network);
    // The loopback interface must not appear in the reported list, yet interfaces() below must
    // still know it. The filtering happens in the report, not in discovery.
    for (const auto& e : *network->find("kSkelvNetworkInfo")->find("interfaceList")->array())
        EXPECT_NE(e.find("interfaceName")->toStringView(), "lo");
    bool loopbackKnown = false;
    for (const auto& r : c.network->interfaces()) loopbackKnown |= r.interfaceName == "lo";
    EXPECT_TRUE(loopbackKnown);
    ASSERT_TRUE(c.computer->getData(3));
    ASSERT_TRUE(c.battery->getData(3));
    setSystemSource(nullptr);
}

}  // namespace
}  // namespace skelv::platform
