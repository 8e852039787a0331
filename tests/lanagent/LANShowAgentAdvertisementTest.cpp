#include "AgentHarness.hpp"
#include "DnsSdTools.hpp"

namespace vorne::testing {
namespace {

using namespace std::chrono_literals;

// Other agents on the same daemon may hold the name; the daemon then gives "BRAVIK Gignet #2" and so on.
bool isAgentName(const std::string& name) {
    return name == LANShowAgent::serviceName || name.rfind(std::string{LANShowAgent::serviceName} + " #", 0) == 0;
}

TEST_F(AgentTest, AdvertisesItsServiceWhileListeningAndWithdrawsItOnStop) {
    const auto port = startAgent();
    const std::string type{LANShowAgent::serviceType};
    BrowsedService seen;
    ASSERT_TRUE(waitForServices(
        type,
        [&](const std::vector<BrowsedService>& services) {
            for (const auto& service : services) {
                if (service.port == port && service.type == type) seen = service;
            }
            return seen.port == port;
        },
        15s));
    EXPECT_TRUE(isAgentName(seen.name)) << seen.name;
    EXPECT_EQ(seen.txt, "");

    agent->stop();
    EXPECT_TRUE(waitForServices(
        type,
        [&](const std::vector<BrowsedService>& services) {
            return std::none_of(services.begin(), services.end(), [&](const auto& s) { return s.port == port; });
        },
        10s));
}

} // namespace
} // namespace vorne::testing
