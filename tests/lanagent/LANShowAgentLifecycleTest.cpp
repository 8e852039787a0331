/*
 * Checks that the LAN show agent starts, stops, restarts, fails to open its port and loses its
 * listener as expected, using the shared AgentTest fixture. The fixture records each status report
 * together with the thread that made it. The tests therefore rely on the order of those records:
 * starting at index 0, ready at 1, then stopped or failed at 2, and a further stopped at 3.
 * Starting is reported on the calling thread, while ready, late stopped and failed reports come
 * from another thread.
 */
#include "AgentHarness.hpp"
#include "common/ListeningSocket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vorne::testing {
namespace {

using Case = ServiceStatus::Case;
using namespace std::chrono_literals;

TEST_F(AgentTest, ReportsStartingOnTheCallerThenReadyFromTheStrandWithTheRealPort) {
    agent = makeAgent();
    // Port 0 lets the system choose a free port, and the ready status carries the port actually
    // bound.
    agent->start(0);
    // starting is reported inside start() itself.
    ASSERT_GE(statuses->size(), 1u);
    EXPECT_EQ(statuses->records()[0].entry, ServiceStatus::starting());
    EXPECT_EQ(statuses->records()[0].thread, std::this_thread::get_id());

    const auto port = waitForReady();
    ASSERT_NE(port, 0);
    EXPECT_NE(statuses->records()[1].thread, std::this_thread::get_id());
    EXPECT_EQ(statusesOf(*statuses), (std::vector{ServiceStatus::starting(), ServiceStatus::ready(port)}));

    // Peers reach it over the loopback; a second start changes nothing.
    auto peer = joined(port, "tolv");
    // A start while the agent is already running adds no status record, so the count stays at two.
    agent->start(0);
    EXPECT_EQ(statuses->size(), 2u);
    EXPECT_TRUE(peer->staysSilent(100ms));
}

TEST_F(AgentTest, StopClosesOpenConnectionsReportsStoppedAndAllowsANewStart) {
    const auto port = startAgent();
    auto tolv = joined(port, "tolv");
    auto vask = joined(port, "vask");
    // Peers that never paired and peers that paired without subscribing are closed by stop too.
    LanPeer unpaired{port};
    LanPeer pairedOnly{port};
    pairedOnly.hello(pairingCode);

    agent->stop();
    const auto afterStop = statusesOf(*statuses);
    ASSERT_GE(afterStop.size(), 3u);
    EXPECT_EQ(afterStop[2], ServiceStatus::stopped());
    for (auto* peer : {tolv.get(), vask.get(), &unpaired, &pairedOnly}) EXPECT_TRUE(peer->waitClosed(1s));
    // Connecting to the closed port throws, which shows that no listener is left open.
    EXPECT_THROW(LanPeer{port}, std::runtime_error);

    // The cancelled listener reports back once more from the strand.
    ASSERT_TRUE(statuses->waitForCount(4));
    EXPECT_EQ(statuses->records()[3].entry, ServiceStatus::stopped());
    EXPECT_NE(statuses->records()[3].thread, std::this_thread::get_id());

    agent->start(0);
    // Waiting from record 4 skips both earlier stopped reports and finds the new ready.
    const auto again = waitForReady(4);
    ASSERT_NE(again, 0);
    auto peer = joined(again, "tolv");
    EXPECT_TRUE(peer->staysSilent(50ms));
}

TEST_F(AgentTest, AStartThatCannotOpenThePortThrowsAndLeavesNoListener) {
    const auto taken = startAgent();
    auto second = makeAgent();
    try {
        // The first agent still holds this port, so opening it fails with EADDRINUSE and the error
        // reports that port.
        second->start(taken);
        FAIL() << "a second listener opened a port in use";
    } catch (const LANShowAgentError& error) {
        EXPECT_EQ(error.port(), taken);
        EXPECT_EQ(error.error().value(), EADDRINUSE);
        EXPECT_EQ(std::string{error.what()}, "Lähiverkon yhteyttä ei voitu avata porttiin " + std::to_string(taken) +
                                                 ": portti on jo toisen ohjelman käytössä.");
    }
    // Nothing stays behind, so the same agent can try again.
    const auto before = statuses->size();
    second->start(0);
    EXPECT_NE(waitForReady(before), 0);
    second->stop();
}

TEST_F(AgentTest, AFailedListenerKeepsItsConnectionsAndBlocksStartUntilStop) {
    const auto port = startAgent();
    auto peer = std::make_unique<LanPeer>(port);
    peer->hello(pairingCode);
    ASSERT_TRUE(peer->sendLine(stateLine(std::nullopt, 1, "c-1")));
    ASSERT_TRUE(peer->readLine());

    // Shutting the listening socket down makes every later accept fail.
    const int fd = listeningDescriptor(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
    ASSERT_TRUE(statuses->waitForCount(3));
    const auto failed = statuses->records()[2];
    // The broken listener shows up as a third record of case failed.
    EXPECT_EQ(failed.entry.kind(), Case::failed);
    EXPECT_EQ(failed.entry.text().rfind("Lähiverkon kuuntelija pysähtyi: ", 0), 0u) << failed.entry.text();
    EXPECT_NE(failed.thread, std::this_thread::get_id());

    // The established connection is still served.
    ASSERT_TRUE(peer->sendLine(stateLine(std::nullopt, 2, "c-2")));
    const auto ack = peer->readMessage();
    EXPECT_EQ(ack["command_id"], "c-2");

    agent->start(0);
    // While the failed listener's connection is still served, start is ignored and the status
    // count stays at three.
    EXPECT_EQ(statuses->size(), 3u);

    agent->stop();
    EXPECT_TRUE(peer->waitClosed(1s));
    // The count is taken after stop so that the wait finds only the next ready.
    const auto before = statuses->size();
    agent->start(0);
    const auto again = waitForReady(before);
    ASSERT_NE(again, 0);
    joined(again, "tolv");
}

TEST_F(AgentTest, StopWithoutStartReportsStopped) {
    agent = makeAgent();
    // Stop on an agent that was never started still reports stopped exactly once.
    agent->stop();
    EXPECT_EQ(statusesOf(*statuses), std::vector{ServiceStatus::stopped()});
}

} // namespace
} // namespace vorne::testing
