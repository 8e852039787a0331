#include "AgentHarness.hpp"
#include "DnsSdTools.hpp"
#include "fakes/DBus/PrivateBus.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>

namespace vorne::testing {
namespace {

using namespace std::chrono_literals;

// Other agents on the same daemon may hold the name; the daemon then gives "BRAVIK Gignet #2" and so on.
bool isAgentName(const std::string& name) {
    return name == LANShowAgent::serviceName || name.rfind(std::string{LANShowAgent::serviceName} + " #", 0) == 0;
}

TEST_F(AgentTest, AdvertisesItsServiceWhileListeningAndWithdrawsItOnStop) {
    // The name the agent tells is the one the network sees, "#2" included.
    auto told = std::make_shared<std::promise<std::string>>();
    agent = makeAgent();
    agent->observe({}, [told, once = std::make_shared<std::once_flag>()](const std::string& name) {
        std::call_once(*once, [&] { told->set_value(name); });
    });
    agent->start(0);
    const auto port = waitForReady();
    auto toldName = told->get_future();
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
    ASSERT_EQ(toldName.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(toldName.get(), seen.name);

    agent->stop();
    EXPECT_TRUE(waitForServices(
        type,
        [&](const std::vector<BrowsedService>& services) {
            return std::none_of(services.begin(), services.end(), [&](const auto& s) { return s.port == port; });
        },
        10s));
}

// In a fresh process, whose system bus is one of its own where the Avahi name never answers: the
// LAN link stops as soon as its connections and listener are cancelled.
class AgentWithSilentAvahi : public AgentTest {
public:
    void TestBody() override {}

    void run() {
        long long took = 0;
        bool closed = false;
        // The bus goes before _Exit, which runs no destructor: its daemon would outlive the test.
        {
            PrivateBus bus;
            SilentNameOwner avahi{bus.address(), "org.freedesktop.Avahi"};
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
            const auto port = startAgent();
            LanPeer peer{port};
            // Long enough for the advertiser to be waiting on the daemon.
            std::this_thread::sleep_for(300ms);
            const auto before = std::chrono::steady_clock::now();
            agent->stop();
            took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before)
                       .count();
            closed = peer.waitClosed(2s);
            agent.reset();
            pool.join();
        }
        if (took >= 100 || !closed)
            std::fprintf(stderr, "stop() took %lld ms, peer closed: %d\n", static_cast<long long>(took), closed);
        std::fflush(stderr);
        std::_Exit(took < 100 && closed ? 0 : 1);
    }
};

TEST(AgentDeathTest, StopReturnsWithinAFractionOfASecondWhenAvahiNeverAnswers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(AgentWithSilentAvahi{}.run(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace vorne::testing
