#include "lanagent/AvahiServiceAdvertiser.hpp"
#include "DnsSdTools.hpp"
#include "fakes/DBus/PrivateBus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <unistd.h>

namespace vorne::testing {
namespace {

using namespace std::chrono_literals;

const std::string serviceType = "_bravik-show._tcp";

// Names of their own, so tests running side by side on one daemon never meet.
std::string uniqueName(const std::string& what) { return "vorne-test-" + std::to_string(::getpid()) + "-" + what; }

auto publishedAs(const std::string& name, std::uint16_t port, BrowsedService* seen = nullptr) {
    return [=](const std::vector<BrowsedService>& services) {
        for (const auto& service : services) {
            if (service.name == name && service.type == serviceType && service.port == port) {
                if (seen) *seen = service;
                return true;
            }
        }
        return false;
    };
}

auto goneFrom(const std::string& name) {
    return [=](const std::vector<BrowsedService>& services) {
        return std::none_of(services.begin(), services.end(), [&](const auto& s) { return s.name == name; });
    };
}

// The D-Bus library reads the system bus address once per process, so these scenarios point it at
// a path of their own in a fresh process and then change what the path leads to.
class BusPath {
public:
    BusPath() : folder_(std::filesystem::temp_directory_path() / ("vorne-bus-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + link().string()).c_str(), 1);
    }
    ~BusPath() { std::filesystem::remove_all(folder_); }

    std::filesystem::path link() const { return folder_ / "system_bus_socket"; }
    std::filesystem::path privateSocket() const { return folder_ / "private_bus"; }

    void leadTo(const std::filesystem::path& socket) const {
        std::filesystem::remove(link());
        std::filesystem::create_symlink(socket, link());
    }

private:
    std::filesystem::path folder_;
};

std::filesystem::path realSystemBusSocket() {
    const auto address = realSystemBusAddress();
    const std::string prefix = "unix:path=";
    return address.rfind(prefix, 0) == 0 ? address.substr(prefix.size(), address.find(',') - prefix.size())
                                         : "/run/dbus/system_bus_socket";
}

[[noreturn]] void finish(bool passed, const std::string& what) {
    if (!passed) std::fprintf(stderr, "%s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(passed ? 0 : 1);
}

// Run in a fresh process (the threadsafe death-test style re-runs the program up to the statement).
void lateBusScenario() {
    BusPath bus;
    const auto name = uniqueName("late-bus");
    {
        AvahiServiceAdvertiser advertiser{name, serviceType, 40005, 100ms};
        std::this_thread::sleep_for(500ms);
        if (!goneFrom(name)(browseServices(serviceType))) finish(false, "published without a bus");
        bus.leadTo(realSystemBusSocket());
        if (!waitForServices(serviceType, publishedAs(name, 40005), 15s))
            finish(false, "not published once the bus was there");
    }
    finish(true, "");
}

void returningDaemonScenario() {
    BusPath bus;
    // First a bus without Avahi on it: the client connects and waits for a daemon there.
    ChildProcess privateBus{
        {"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus.privateSocket().string()}};
    for (int i = 0; i < 100 && !std::filesystem::exists(bus.privateSocket()); ++i) std::this_thread::sleep_for(20ms);
    if (!std::filesystem::exists(bus.privateSocket())) finish(false, "the private bus did not start");
    bus.leadTo(bus.privateSocket());

    const auto name = uniqueName("returning");
    {
        AvahiServiceAdvertiser advertiser{name, serviceType, 40006, 100ms};
        std::this_thread::sleep_for(500ms);
        if (!goneFrom(name)(browseServices(serviceType))) finish(false, "published without a daemon");
        // That bus goes away; the next one the client finds has the daemon.
        bus.leadTo(realSystemBusSocket());
        privateBus.terminate();
        if (!waitForServices(serviceType, publishedAs(name, 40006), 15s))
            finish(false, "not published after the daemon came back");
    }
    finish(true, "");
}

// A system bus of its own on which the Avahi name belongs to a peer that never answers: every call
// the client makes waits for its D-Bus time-out.
void silentDaemonScenario() {
    using Clock = std::chrono::steady_clock;
    Clock::duration took{};
    // The bus goes before finish(), which runs no destructor: its daemon would outlive the test.
    {
        PrivateBus bus;
        SilentNameOwner avahi{bus.address(), "org.freedesktop.Avahi"};
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
        AvahiServiceAdvertiser advertiser{uniqueName("silent"), serviceType, 40007, 100ms};
        // Long enough for the client to be waiting on the daemon.
        std::this_thread::sleep_for(300ms);
        const auto before = Clock::now();
        advertiser.withdraw();
        took = Clock::now() - before;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    finish(ms < 100, "withdraw() took " + std::to_string(ms) + " ms");
}

TEST(AvahiServiceAdvertiser, PublishesTheNameTypeAndPortWithoutTxtUntilWithdrawn) {
    const auto name = uniqueName("plain");
    AvahiServiceAdvertiser advertiser{name, serviceType, 40001};
    BrowsedService seen;
    ASSERT_TRUE(waitForServices(serviceType, publishedAs(name, 40001, &seen), 15s));
    EXPECT_EQ(seen.txt, "");

    advertiser.withdraw();
    EXPECT_TRUE(waitForServices(serviceType, goneFrom(name), 10s));
    advertiser.withdraw();

    // Going out of scope withdraws too.
    const auto scoped = uniqueName("scoped");
    {
        AvahiServiceAdvertiser other{scoped, serviceType, 40002};
        ASSERT_TRUE(waitForServices(serviceType, publishedAs(scoped, 40002), 15s));
    }
    EXPECT_TRUE(waitForServices(serviceType, goneFrom(scoped), 10s));
}

TEST(AvahiServiceAdvertiser, TakesTheDaemonsAlternativeNameWhenTheNameIsHeld) {
    const auto name = uniqueName("held");
    ChildProcess holder{{"avahi-publish", "-s", name, serviceType, "40003"}};
    ASSERT_TRUE(waitForServices(serviceType, publishedAs(name, 40003), 15s));

    AvahiServiceAdvertiser advertiser{name, serviceType, 40004};
    EXPECT_TRUE(waitForServices(serviceType, publishedAs(name + " #2", 40004), 15s));
    EXPECT_TRUE(publishedAs(name, 40003)(browseServices(serviceType)));
}

TEST(AvahiServiceAdvertiser, OneMadeRightAfterAWithdrawalPublishesItsNameOnceTheOldEntryIsGone) {
    const auto name = uniqueName("again");
    std::optional<AvahiServiceAdvertiser> first{std::in_place, name, serviceType, 40008};
    ASSERT_TRUE(waitForServices(serviceType, publishedAs(name, 40008), 15s));
    first.reset();
    AvahiServiceAdvertiser second{name, serviceType, 40009};
    EXPECT_TRUE(waitForServices(serviceType, publishedAs(name, 40009), 15s));
    EXPECT_TRUE(goneFrom(name + " #2")(browseServices(serviceType)));
}

TEST(AvahiServiceAdvertiserDeathTest, WithdrawsWithoutWaitingForADaemonThatNeverAnswers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(silentDaemonScenario(), ::testing::ExitedWithCode(0), "");
}

TEST(AvahiServiceAdvertiserDeathTest, WaitsForAMissingSystemBusAndPublishesOnceItIsThere) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(lateBusScenario(), ::testing::ExitedWithCode(0), "");
}

TEST(AvahiServiceAdvertiserDeathTest, PublishesAgainAfterItsDaemonWentAwayAndCameBack) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(returningDaemonScenario(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace vorne::testing
