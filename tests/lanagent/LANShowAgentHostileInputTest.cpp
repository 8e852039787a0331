#include "AgentHarness.hpp"

#include <asio/post.hpp>

#include <future>
#include <numeric>
#include <random>
#include <thread>

namespace vorne::testing {
namespace {

using namespace std::chrono_literals;

const std::string tolvReady = R"({"type":"agent.ready","adapter":"tolv","protocol_version":1,"show_id":42})";

std::string randomBytes(std::size_t count, unsigned seed) {
    std::mt19937 generator{seed};
    std::uniform_int_distribution<int> byte{0, 255};
    std::string out(count, '\0');
    for (auto& c : out) {
        c = static_cast<char>(byte(generator));
        if (c == '\n') c = '{';
    }
    return out;
}

TEST_F(AgentTest, BadLinesCloseTheSenderWithoutAReplyAndSpareTheOthers) {
    const auto port = startAgent();
    auto bystander = joined(port, "tolv");

    const std::vector<std::string> lines = {
        randomBytes(200, 1),
        randomBytes(5000, 2),
        "{\"type\":\"show.applied\",\"accepted\":true,\"command_id\":\"\xc3\x28\",\"device_id\":\"d\"}",
        "{\"type\":\"agent.hello\",\"pairing_token\":\"\xed\xa0\x80\"}",
        "{}",
        "[]",
        R"({"type":"show.ack","accepted":true,"command_id":"c","server_revision":1})",
        R"({"type":"agent.hello"})",
        R"({"type":"show.state","revision":1})",
        R"({"type":"agent.subscribe","adapter":"tolv","protocol_version":1.5})",
    };
    for (const bool paired : {false, true}) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            LanPeer peer{port};
            if (paired) peer.hello(pairingCode);
            peer.sendLine(lines[i]);
            peer.subscribe("tolv");
            EXPECT_TRUE(peer.waitClosed(1s)) << "line " << i << (paired ? " after pairing" : "");
            EXPECT_EQ(peer.bytesReceived(), 0u) << "line " << i;
        }
    }
    EXPECT_EQ(envelopes->size(), 0u);
    bystander->sendLine(R"({"type":"show.applied","accepted":true,"command_id":"c","device_id":"d"})");
    EXPECT_EQ(bystander->readMessage()["command_id"], "c");
}

TEST_F(AgentTest, ThousandsOfTinyLinesInOneReadAreAllHandled) {
    const auto port = startAgent();
    LanPeer peer{port};
    std::string burst = nlohmann::json{{"type", "agent.hello"}, {"pairing_token", pairingCode}}.dump() + "\n";
    for (int i = 0; i < 20000; ++i) burst += '\n';
    for (int i = 0; i < 1000; ++i)
        burst += R"({"type":"agent.hello","pairing_token":""})"
                 "\n";
    burst += R"({"type":"agent.subscribe","adapter":"tolv","protocol_version":1})"
             "\n";
    ASSERT_LE(burst.size(), LANShowAgent::maximumUnconsumedBytes);
    ASSERT_TRUE(peer.sendRaw(burst));
    EXPECT_EQ(peer.readLine(), tolvReady);
}

// The stalled peer does without the reports past its queue's cap; at the drain deadline it is taken
// to have stopped reading.
TEST_F(AgentTest, APeerThatNeverReadsIsDroppedWhileTheOthersAreServed) {
    const LANShowAgentTiming timing;
    const auto port = startAgent(timing);
    LanPeer stalled{port, 4096};
    ASSERT_TRUE(stalled.join(pairingCode, "tolv"));
    ASSERT_TRUE(stalled.limitAgentSendBuffer());
    LanPeer sender{port};
    sender.hello(pairingCode);

    // Every report is relayed to the stalled subscriber, far more than it can take in. With its small
    // receive window the kernel buffers little, so the agent's own queue fills.
    const std::string line =
        R"({"type":"show.applied","accepted":true,"command_id":"c","device_id":")" + std::string(200, 'd') + "\"}\n";
    std::string chunk;
    while (chunk.size() + line.size() < 60000) chunk += line;
    // The relayed line is the same text: compact, with the record's keys in the same order.
    std::size_t relayedBytes = 0;
    // Until the agent lets go of it, each batch followed by the drain deadline: a kernel that still
    // takes a little now and then puts that off.
    for (int round = 0; stalled.agentSocket() && round < 100; ++round) {
        // Each batch waits for its answer, so the sender never has more than one read's worth in flight.
        ASSERT_TRUE(sender.sendRaw(chunk + stateLine(std::nullopt, 1, std::to_string(round)) + "\n"));
        ASSERT_EQ(sender.readMessage()["command_id"], std::to_string(round));
        relayedBytes += chunk.size();
        if (relayedBytes > 4 * LANShowAgent::maximumQueuedBroadcastBytes) passTime(timing.drainDeadline);
    }

    auto newcomer = joined(port, "tolv");
    sender.sendLine(stateLine(std::nullopt, 1, "after"));
    EXPECT_EQ(sender.readMessage()["command_id"], "after");

    // The agent gave up on the stalled peer, well before the deadline's own time had passed: it sees
    // the end after far less than was relayed.
    EXPECT_TRUE(stalled.waitClosed());
    EXPECT_LT(stalled.bytesReceived(), relayedBytes);
}

std::string appliedLine(const std::string& commandID) {
    return R"({"type":"show.applied","accepted":true,"command_id":")" + commandID + R"(","device_id":")" +
           std::string(200, 'd') + "\"}\n";
}

// A TOLV listener on a slow link: takes in about `bytesPerSecond` on a thread of its own until it
// is stopped or the agent closes it.
class SlowListener {
public:
    SlowListener(std::uint16_t port, std::size_t bytesPerSecond) : peer_(port, 4096) {
        EXPECT_TRUE(peer_.join(pairingCode, "tolv"));
        EXPECT_TRUE(peer_.limitAgentSendBuffer());
        thread_ = std::thread([this, bytesPerSecond] { read(bytesPerSecond); });
    }
    ~SlowListener() {
        stopping_ = true;
        thread_.join();
    }

    bool cutOff() const { return cutOff_; }

private:
    void read(std::size_t bytesPerSecond) {
        const auto start = std::chrono::steady_clock::now();
        while (!stopping_) {
            if (!peer_.readLine(50ms) && peer_.closed()) {
                cutOff_ = true;
                return;
            }
            std::this_thread::sleep_until(start +
                                          std::chrono::microseconds(peer_.bytesReceived() * 1000000 / bytesPerSecond));
        }
    }

    LanPeer peer_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> cutOff_{false};
    std::thread thread_;
};

// Slow listeners that keep reading stay through a flood, however short the drain deadline.
TEST_F(AgentTest, AShowAppliedFloodSkipsSlowListenersInsteadOfCuttingThemOff) {
    LANShowAgentTiming timing;
    timing.drainDeadline = 300ms;
    const auto port = startAgent(timing);
    std::vector<std::unique_ptr<SlowListener>> listeners;
    for (int i = 0; i < 4; ++i) listeners.push_back(std::make_unique<SlowListener>(port, 100'000));

    // A peer that never subscribed sends reports at 4 MB/s for two seconds, in small pieces: the
    // listeners' share of them is far more than they take in.
    LanPeer sender{port};
    sender.hello(pairingCode);
    std::string piece;
    while (piece.size() < 16000) piece += appliedLine("flood");
    std::atomic<bool> flooding{true};
    std::atomic<bool> senderCutOff{false};
    std::thread flood([&] {
        auto next = std::chrono::steady_clock::now();
        while (flooding) {
            if (!sender.sendRaw(piece)) {
                senderCutOff = flooding.load();
                return;
            }
            next += std::chrono::microseconds(piece.size() / 4);
            std::this_thread::sleep_until(next);
        }
    });
    std::this_thread::sleep_for(2s);

    for (std::size_t i = 0; i < listeners.size(); ++i) EXPECT_FALSE(listeners[i]->cutOff()) << i;
    // Read on, not cut off.
    EXPECT_FALSE(senderCutOff);
    flooding = false;
    // Ends a send that waits for the link to read on.
    sender.shutdownWrite();
    flood.join();
}

// A receiver whose queue is full (a device gone from the network, its relayed states piling up)
// costs the others nothing: a master's state behind its "show.applied" is read and handed on at once,
// while the receiver does without the reports past its cap and still gets every state.
TEST_F(AgentTest, AReceiverThatLagsNeverHoldsBackAnotherPeersStates) {
    LANShowAgentTiming timing;
    // Far beyond the test: the receiver lags throughout.
    timing.drainDeadline = 60s;
    const auto port = startAgent(timing);
    LanPeer lagging{port, 4096};
    ASSERT_TRUE(lagging.join(pairingCode, "tolv"));
    ASSERT_TRUE(lagging.limitAgentSendBuffer());
    auto master = joined(port, "tolv");

    // Some 400 KB relayed: past what the kernel holds for it and the queue's cap, short of the most
    // a peer may have waiting. The master reads its copies, so they have all been queued.
    constexpr int relayed = 800;
    for (int revision = 1; revision <= relayed; ++revision) {
        agent->publishAccepted(acceptedEnvelope(revision, transportChange(TransportState::playing, revision)));
    }
    for (int revision = 1; revision <= relayed; ++revision) ASSERT_EQ(master->readMessage()["revision"], revision);

    ASSERT_TRUE(master->sendRaw(appliedLine("relayed-800") + stateLine(agentShowID, 801, "c-801") + "\n"));
    ASSERT_TRUE(envelopes->waitForCount(1));
    envelopes->records()[0].entry.reply(true, 801);
    EXPECT_EQ(master->readMessage()["type"], "show.applied");
    EXPECT_EQ(master->readMessage()["command_id"], "c-801");
    agent->publishAccepted(acceptedEnvelope(801, transportChange(TransportState::paused, 801)));

    std::vector<std::int64_t> revisions;
    while (revisions.size() < relayed + 1) {
        const auto message = lagging.readMessage();
        ASSERT_EQ(message["type"], "show.state") << "a report reached the receiver past its cap";
        revisions.push_back(message["revision"]);
    }
    std::vector<std::int64_t> every(relayed + 1);
    std::iota(every.begin(), every.end(), 1);
    EXPECT_EQ(revisions, every);
}

// A hello with the right code, padded with a key that reading ignores to `length` bytes.
std::string paddedHello(std::size_t length) {
    const std::string head =
        R"({"type":"agent.hello","pairing_token":")" + std::string{pairingCode} + R"(","padding":")";
    return head + std::string(length - head.size() - 2, 'x') + "\"}";
}

TEST_F(AgentTest, AnUnpairedFirstLineLongerThanFourKilobytesIsRefused) {
    const auto port = startAgent();
    {
        LanPeer peer{port};
        peer.sendLine(paddedHello(LANShowAgent::maximumHelloBytes));
        peer.subscribe("tolv");
        EXPECT_EQ(peer.readLine(), tolvReady);
    }
    for (const std::size_t length : {LANShowAgent::maximumHelloBytes + 1, std::size_t{60000}}) {
        LanPeer peer{port};
        peer.sendLine(paddedHello(length));
        peer.subscribe("tolv");
        EXPECT_TRUE(peer.waitClosed(1s)) << length;
        EXPECT_EQ(peer.bytesReceived(), 0u) << length;
    }
    // Still unfinished, it goes as soon as it is too long, not at the pairing deadline.
    LanPeer unfinished{port};
    unfinished.sendRaw(paddedHello(LANShowAgent::maximumHelloBytes + 1));
    EXPECT_TRUE(unfinished.waitClosed(1s));
}

TEST_F(AgentTest, UnpairedPeersAreReadAndRefusedWhileTheLinkThreadIsBusy) {
    agent = makeAgent({}, true);
    agent->start(0);
    const auto port = waitForReady();
    std::promise<void> release;
    asio::post(linkThread, [held = release.get_future().share()] { held.wait(); });

    LanPeer stranger{port};
    stranger.sendLine(R"({"type":"agent.hello","pairing_token":"wrong"})");
    EXPECT_TRUE(stranger.waitClosed(1s));
    LanPeer longLine{port};
    longLine.sendLine(paddedHello(60000));
    EXPECT_TRUE(longLine.waitClosed(1s));

    // A peer that pairs meanwhile is served once the thread is free again.
    LanPeer peer{port};
    peer.hello(pairingCode);
    peer.subscribe("tolv");
    EXPECT_TRUE(peer.staysSilent(100ms));
    release.set_value();
    EXPECT_EQ(peer.readLine(), tolvReady);
}

TEST_F(AgentTest, UnpairedConnectionsHoldAtMostEightPlacesAndTheOldestMakesRoom) {
    const auto port = startAgent();
    std::vector<std::unique_ptr<LanPeer>> paired;
    for (std::size_t i = 0; i < LANShowAgent::maximumConnections - LANShowAgent::maximumUnpairedConnections; ++i) {
        paired.push_back(joined(port, "tolv"));
    }
    std::vector<std::unique_ptr<LanPeer>> silent;
    for (std::size_t i = 0; i < LANShowAgent::maximumUnpairedConnections; ++i) {
        silent.push_back(std::make_unique<LanPeer>(port));
        // Accepted in this order.
        EXPECT_TRUE(silent.back()->staysSilent(20ms));
    }

    // All 32 places are taken: a newcomer that pairs closes the oldest silent one.
    auto newcomer = joined(port, "tolv");
    EXPECT_TRUE(silent.front()->waitClosed(1s));
    for (std::size_t i = 1; i < silent.size(); ++i) EXPECT_TRUE(silent[i]->staysSilent(20ms)) << i;

    // No paired connection made room for it.
    newcomer->sendLine(R"({"type":"show.applied","accepted":true,"command_id":"c","device_id":"d"})");
    paired.push_back(std::move(newcomer));
    for (auto& peer : paired) EXPECT_EQ(peer->readMessage()["command_id"], "c");
}

TEST_F(AgentTest, SilentConnectionsThatReconnectAtOnceLeaveRoomForARealPeer) {
    const auto port = startAgent();
    std::atomic<bool> stopping{false};
    std::vector<std::thread> squatters;
    for (int i = 0; i < 40; ++i) {
        squatters.emplace_back([&] {
            while (!stopping) {
                try {
                    LanPeer squatter{port};
                    while (!stopping && !squatter.waitClosed(50ms)) {
                    }
                } catch (const std::exception&) {
                }
            }
        });
    }
    std::this_thread::sleep_for(300ms);

    int ready = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        LanPeer peer{port};
        peer.hello(pairingCode);
        peer.subscribe("tolv");
        if (peer.readLine(2s) == tolvReady) ++ready;
    }
    stopping = true;
    for (auto& squatter : squatters) squatter.join();
    EXPECT_GE(ready, 9);
}

} // namespace
} // namespace vorne::testing
