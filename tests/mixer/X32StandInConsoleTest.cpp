// The console stand-in's update clients: the other mixer tests lean on its table behaving like a
// console's, so a test against it means what it says.
#include "fakes/X32Responder/X32MonitorApp.hpp"
#include "fakes/X32Responder/X32Responder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

namespace vorne {
namespace {

using namespace std::chrono_literals;
using fakes::X32MonitorApp;
using fakes::X32Responder;

// Five apps join a console whose clients expire after 400 ms. Only the first four are registered,
// so a change on the surface reaches the first app but not the fifth. Once the lifetime has
// passed, the fifth app joins again and is then the only registered client.
TEST(X32StandInConsole, KeepsFourUpdateClientsAndGivesAPlaceOnlyWhenOneHasExpired) {
    constexpr auto lifetime = 400ms;
    X32Responder console{0, lifetime};
    std::vector<std::unique_ptr<X32MonitorApp>> apps;
    for (int i = 0; i < 5; ++i) {
        apps.push_back(std::make_unique<X32MonitorApp>());
        apps.back()->join(console.port());
    }
    // Waiting for five datagrams makes sure every join, including the refused fifth, has arrived
    // before the client table is read.
    ASSERT_TRUE(console.waitForDatagrams(5, 2s));
    auto registered = console.remoteClients();
    // Both lists are sorted, so the comparison ignores the order in which the console keeps its
    // clients.
    std::sort(registered.begin(), registered.end());
    std::vector<std::uint16_t> firstFour;
    for (int i = 0; i < 4; ++i) firstFour.push_back(apps[static_cast<std::size_t>(i)]->port());
    std::sort(firstFour.begin(), firstFour.end());
    EXPECT_EQ(registered, firstFour);

    console.changeOnSurface("/ch/01/mix/01/level", 0.25f);
    const auto heard = apps[0]->nextUpdate(1s);
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->address, "/ch/01/mix/01/level");
    // The fifth app is unregistered, so a short 200 ms wait is enough to show it got nothing.
    EXPECT_FALSE(apps[4]->nextUpdate(200ms));

    // Once the first four have expired, the fifth finds a place.
    std::this_thread::sleep_for(lifetime + 50ms);
    apps[4]->join(console.port());
    // Six datagrams: the five first joins plus the fifth app's second join.
    ASSERT_TRUE(console.waitForDatagrams(6, 2s));
    EXPECT_EQ(console.remoteClients(), std::vector<std::uint16_t>{apps[4]->port()});
}

// A write from a registered app reaches the other registered app and is not sent back to the
// writer. A write from an unregistered sender reaches both registered apps, and nothing goes back
// to the sender.
TEST(X32StandInConsole, AWriteIsHeardByTheOtherClientsButNotByTheWriter) {
    X32Responder console;
    X32MonitorApp listener;
    X32MonitorApp writer;
    listener.join(console.port());
    writer.join(console.port());
    ASSERT_TRUE(console.waitForDatagrams(2, 2s));

    // Only the exact address with an int32 argument of 1 counts, so a float 1.0 or any other
    // update does not.
    const auto heardBy = [](X32MonitorApp& app, std::chrono::milliseconds within) {
        const auto update = app.nextUpdate(within);
        return update && update->address == "/ch/02/mix/03/on" &&
               update->argument == std::variant<float, std::int32_t>(std::int32_t{1});
    };
    writer.send(console.port(), "/ch/02/mix/03/on", 1);
    EXPECT_TRUE(heardBy(listener, 1s));
    EXPECT_FALSE(heardBy(writer, 200ms));

    X32MonitorApp outsider; // writes without registering
    outsider.send(console.port(), "/ch/02/mix/03/on", 1);
    EXPECT_TRUE(heardBy(listener, 1s));
    EXPECT_TRUE(heardBy(writer, 1s));
    EXPECT_FALSE(outsider.nextUpdate(200ms));
}

} // namespace
} // namespace vorne
