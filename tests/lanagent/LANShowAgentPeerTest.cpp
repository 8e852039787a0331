#include "AgentHarness.hpp"
#include "common/PrivateNetwork.hpp"

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace vorne::testing {
namespace {

using namespace std::chrono_literals;

const std::string tolvReady = R"({"type":"agent.ready","adapter":"tolv","protocol_version":1,"show_id":42})";
const std::string vaskReady = R"({"type":"agent.ready","adapter":"vask","protocol_version":1,"show_id":42})";

// Small lines go out at once, and the kernel watches for a device that vanished: probes after 10 s
// of silence, every 5 s, three of them, and 30 s for data to be acknowledged.
TEST_F(AgentTest, PeerConnectionsSendSmallLinesWithoutDelayAndAreProbedWhileSilent) {
    const auto port = startAgent();
    LanPeer peer{port};
    ASSERT_TRUE(peer.join(pairingCode, "tolv"));
    const auto fd = peer.agentSocket();
    ASSERT_TRUE(fd);
    struct Option {
        const char* name;
        int level;
        int option;
        int expected;
    };
    const std::vector<Option> options = {
        {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 1},    {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
        {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 10}, {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 5},
        {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, 3},    {"TCP_USER_TIMEOUT", IPPROTO_TCP, TCP_USER_TIMEOUT, 30000},
    };
    for (const auto& o : options) {
        int value = 0;
        socklen_t size = sizeof value;
        ASSERT_EQ(::getsockopt(*fd, o.level, o.option, &value, &size), 0) << o.name;
        EXPECT_EQ(value, o.expected) << o.name;
    }
}

// A device that left the network never closes its end. Whether something waits unacknowledged for it
// or nothing is sent at all, its connection ends within the user time-out and its place is free;
// a live peer that stays silent answers the probes and keeps its place.
TEST_F(AgentTest, AVanishedPeerFreesItsPlaceWhileASilentLivePeerStays) {
    std::string whyNot;
    const auto network = PrivateNetwork::enter(whyNot);
    if (!network) GTEST_SKIP() << "a vanishing peer needs a network namespace with nftables: " << whyNot;

    LANShowAgentTiming timing;
    timing.keepAliveIdle = 1s;
    timing.keepAliveInterval = 1s;
    timing.keepAliveProbes = 2;
    timing.userTimeout = 3s;
    const auto port = startAgent(timing);
    // Paired only: nothing is ever sent to it, only the probes can find it gone.
    LanPeer idle{port};
    idle.hello(pairingCode);
    // A TOLV subscriber: the next relayed state waits for its acknowledgement.
    auto receiving = joined(port, "tolv");
    std::vector<std::unique_ptr<LanPeer>> silent;
    while (silent.size() + 2 < LANShowAgent::maximumConnections) silent.push_back(joined(port, "tolv"));
    const auto pairs = [&] {
        auto next = std::make_unique<LanPeer>(port);
        return next->join(pairingCode, "tolv") ? std::move(next) : nullptr;
    };
    ASSERT_FALSE(pairs());

    ASSERT_TRUE(network->cutOff(idle.localPort()));
    ASSERT_TRUE(network->cutOff(receiving->localPort()));
    agent->publishAccepted(acceptedEnvelope(1, transportChange(TransportState::playing)));

    std::vector<std::unique_ptr<LanPeer>> newcomers;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (newcomers.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        if (auto next = pairs()) {
            newcomers.push_back(std::move(next));
        } else {
            std::this_thread::sleep_for(200ms);
        }
    }
    EXPECT_EQ(newcomers.size(), 2u);
    EXPECT_FALSE(pairs());
    // Far more probe rounds than ended the vanished have passed; the silent ones are still served.
    agent->publishAccepted(acceptedEnvelope(2, transportChange(TransportState::paused, 0)));
    for (std::size_t i = 0; i < silent.size(); ++i) {
        EXPECT_EQ(silent[i]->readMessage()["revision"], 1) << i;
        EXPECT_EQ(silent[i]->readMessage()["revision"], 2) << i;
    }
}

TEST_F(AgentTest, OnlyAnExactHelloAsFirstLinePairs) {
    const auto port = startAgent();
    std::string upper{pairingCode};
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        const char* name;
        std::string firstLine;
    };
    const std::vector<Case> refused = {
        {"wrong code", R"({"type":"agent.hello","pairing_token":"ffffffffffffffffffffffffffffffff"})"},
        {"upper-case code", R"({"type":"agent.hello","pairing_token":")" + upper + R"("})"},
        {"code with a trailing blank",
         R"({"type":"agent.hello","pairing_token":")" + std::string{pairingCode} + R"( "})"},
        {"code cut short",
         R"({"type":"agent.hello","pairing_token":")" + std::string{pairingCode.substr(0, 31)} + R"("})"},
        {"empty code", R"({"type":"agent.hello","pairing_token":""})"},
        {"subscription first", R"({"type":"agent.subscribe","adapter":"tolv","protocol_version":1})"},
        {"show state first", stateLine(agentShowID, 1)},
    };
    for (const auto& c : refused) {
        LanPeer peer{port};
        peer.sendLine(c.firstLine);
        peer.subscribe("tolv");
        EXPECT_TRUE(peer.waitClosed(1s)) << c.name;
        EXPECT_EQ(peer.bytesReceived(), 0u) << c.name;
    }
    EXPECT_EQ(envelopes->size(), 0u);

    // The right code pairs silently; a later hello, even with a wrong code, is ignored.
    LanPeer peer{port};
    peer.hello(pairingCode);
    EXPECT_TRUE(peer.staysSilent(100ms));
    peer.hello("wrong");
    peer.subscribe("tolv");
    EXPECT_EQ(peer.readLine(), tolvReady);
}

// Each connection has the pairing deadline from when it was accepted; one that paired keeps its place.
TEST_F(AgentTest, AConnectionMustPairBeforeTheDeadline) {
    const LANShowAgentTiming timing;
    const auto port = startAgent(timing);

    LanPeer silent{port};
    LanPeer unfinished{port};
    unfinished.sendRaw(R"({"type":"agent.hello","pairing_token":")" + std::string{pairingCode} + R"("})");
    // Accepted after the two above, so their deadlines are armed once it has paired.
    LanPeer paired{port};
    ASSERT_TRUE(paired.join(pairingCode, "tolv"));

    // Short of the deadline by more than the test takes to run.
    passTime(timing.pairingDeadline - 1s);
    LanPeer late{port};
    unfinished.sendRaw("\n");
    unfinished.subscribe("tolv");
    EXPECT_EQ(unfinished.readLine(), tolvReady);

    passTime(1s);
    EXPECT_TRUE(silent.waitClosed());
    late.hello(pairingCode);
    late.subscribe("tolv");
    EXPECT_EQ(late.readLine(), tolvReady);

    passTime(timing.pairingDeadline);
    for (auto* peer : {&paired, &unfinished, &late}) {
        peer->subscribe("tolv");
        EXPECT_EQ(peer->readLine(), tolvReady);
    }
}

TEST_F(AgentTest, TakesThirtyTwoConnectionsAndClosesTheNextAtOnce) {
    const auto port = startAgent();
    std::vector<std::unique_ptr<LanPeer>> peers;
    for (std::size_t i = 0; i < LANShowAgent::maximumConnections; ++i) peers.push_back(joined(port, "tolv"));

    LanPeer extra{port};
    extra.hello(pairingCode);
    extra.subscribe("tolv");
    EXPECT_TRUE(extra.waitClosed(1s));
    EXPECT_EQ(extra.bytesReceived(), 0u);

    peers.front().reset();
    // The agent frees the place once it has seen the end of that connection.
    bool joinedAgain = false;
    for (int attempt = 0; attempt < 50 && !joinedAgain; ++attempt) {
        LanPeer next{port};
        next.hello(pairingCode);
        next.subscribe("tolv");
        joinedAgain = next.readLine(100ms) == tolvReady;
    }
    EXPECT_TRUE(joinedAgain);
}

TEST_F(AgentTest, HoldsAtMostSixtyFourKilobytesOfAnUnfinishedLine) {
    const auto port = startAgent();
    auto peer = joined(port, "tolv");
    peer->sendRaw(std::string(LANShowAgent::maximumUnconsumedBytes, 'x'));
    EXPECT_TRUE(peer->staysSilent(200ms));
    peer->sendRaw("x");
    EXPECT_TRUE(peer->waitClosed(1s));

    // One more than the limit in a single line, sent at once.
    auto other = joined(port, "tolv");
    other->sendLine(std::string(LANShowAgent::maximumUnconsumedBytes + 1, ' '));
    EXPECT_TRUE(other->waitClosed(1s));
}

TEST_F(AgentTest, SplitsLinesAcrossAndWithinReadsAndSkipsEmptyOnes) {
    const auto port = startAgent();

    // Hello and subscription in one write: the rest of the buffer is handled as paired.
    LanPeer together{port};
    together.sendRaw("\n\n" + nlohmann::json{{"type", "agent.hello"}, {"pairing_token", pairingCode}}.dump() +
                     "\n\n\n" + R"({"type":"agent.subscribe","adapter":"vask","protocol_version":1})" + "\n");
    EXPECT_EQ(together.readLine(), vaskReady);

    // A line that arrives byte by byte.
    LanPeer trickle{port};
    trickle.hello(pairingCode);
    for (const char c : std::string{R"({"type":"agent.subscribe","adapter":"tolv","protocol_version":1})"} + "\n") {
        trickle.sendRaw(std::string(1, c));
    }
    EXPECT_EQ(trickle.readLine(), tolvReady);

    // A last line without its line feed is dropped when the peer ends its data.
    LanPeer ending{port};
    ending.hello(pairingCode);
    ending.sendRaw(stateLine(std::nullopt, 1));
    ending.shutdownWrite();
    EXPECT_TRUE(ending.waitClosed(1s));
    EXPECT_EQ(ending.bytesReceived(), 0u);
}

TEST_F(AgentTest, TellsThePairedPeersOfEachKindAsTheyComeAndGo) {
    struct PeersLog {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<LANPairedPeers> seen;
        bool waitFor(LANPairedPeers peers) {
            std::unique_lock lock{mutex};
            return changed.wait_for(lock, 3s, [&] { return !seen.empty() && seen.back() == peers; });
        }
    };
    auto log = std::make_shared<PeersLog>();
    agent = makeAgent();
    agent->observe(
        [log](LANPairedPeers peers) {
            std::lock_guard lock{log->mutex};
            log->seen.push_back(peers);
            log->changed.notify_all();
        },
        {});
    agent->start(0);
    const auto port = waitForReady();

    const auto tolv = joined(port, "tolv");
    EXPECT_TRUE(log->waitFor({1, 0}));
    auto vask = joined(port, "vask");
    const auto secondVask = joined(port, "vask");
    EXPECT_TRUE(log->waitFor({1, 2}));
    // A paired peer that never subscribed is no adapter.
    LanPeer unsubscribed{port};
    unsubscribed.hello(pairingCode);
    vask.reset();
    EXPECT_TRUE(log->waitFor({1, 1}));
    agent->stop();
    EXPECT_TRUE(log->waitFor({0, 0}));
    std::lock_guard lock{log->mutex};
    for (const auto& peers : log->seen) EXPECT_LE(peers.tolv, 1u);
}

TEST_F(AgentTest, SubscribesTolvAndVaskPeersOfVersionOneOnly) {
    const auto port = startAgent();
    struct Case {
        const char* adapter;
        std::int64_t version;
        std::optional<std::string> answer;
    };
    const std::vector<Case> cases = {
        {"TOLV", 1, tolvReady},    {"Vask", 1, vaskReady},    {"tolv", 2, std::nullopt},
        {"vask", 0, std::nullopt}, {"ormi", 1, std::nullopt}, {" tolv", 1, std::nullopt},
    };
    for (const auto& c : cases) {
        LanPeer peer{port};
        peer.hello(pairingCode);
        peer.subscribe(c.adapter, c.version);
        if (c.answer) {
            EXPECT_EQ(peer.readLine(), *c.answer) << c.adapter;
        } else {
            // Ignored: no answer, and the connection stays open and paired.
            EXPECT_TRUE(peer.staysSilent(100ms)) << c.adapter;
            peer.subscribe("tolv");
            EXPECT_EQ(peer.readLine(), tolvReady) << c.adapter;
        }
    }
}

TEST_F(AgentTest, RefusesAStateForNoOrAnotherShowAtOnce) {
    const auto port = startAgent();
    LanPeer peer{port};
    peer.hello(pairingCode);

    peer.sendLine(stateLine(std::nullopt, 3));
    EXPECT_EQ(peer.readLine(), R"({"type":"show.ack","accepted":false,"command_id":"revision-3","server_revision":0})");
    peer.sendLine(stateLine(7, 8, "c-9"));
    EXPECT_EQ(peer.readLine(), R"({"type":"show.ack","accepted":false,"command_id":"c-9","server_revision":0})");
    peer.sendLine(stateLine(std::nullopt, 2, ""));
    EXPECT_EQ(peer.readLine(), R"({"type":"show.ack","accepted":false,"command_id":"","server_revision":0})");
    EXPECT_EQ(envelopes->size(), 0u);
}

TEST_F(AgentTest, HandsAStateOfItsShowOnAndAcknowledgesEachReply) {
    const auto port = startAgent();
    LanPeer peer{port};
    peer.hello(pairingCode);
    peer.sendLine(stateLine(agentShowID, 4));

    ASSERT_TRUE(envelopes->waitForCount(1));
    const auto received = envelopes->records()[0];
    EXPECT_NE(received.thread, std::this_thread::get_id());
    EXPECT_EQ(received.entry.envelope, decodeJson<ShowStateEnvelope>(stateLine(agentShowID, 4)));
    EXPECT_TRUE(peer.staysSilent(100ms));

    // The reply may come from any thread, and each call sends one acknowledgement.
    std::thread{[&] { received.entry.reply(true, 5); }}.join();
    EXPECT_EQ(peer.readLine(), R"({"type":"show.ack","accepted":true,"command_id":"revision-4","server_revision":5})");
    received.entry.reply(false, 6);
    EXPECT_EQ(peer.readLine(), R"({"type":"show.ack","accepted":false,"command_id":"revision-4","server_revision":6})");
}

// A sender's next lines wait until its state in hand is answered, so one peer cannot queue work
// without end; the other connections are read meanwhile.
TEST_F(AgentTest, AConnectionIsNotReadFurtherUntilItsStateIsAnswered) {
    const auto port = startAgent();
    LanPeer sender{port};
    sender.hello(pairingCode);
    sender.sendRaw(stateLine(agentShowID, 1) + "\n" + stateLine(agentShowID, 2) + "\n" + stateLine(agentShowID, 3) +
                   "\n");
    ASSERT_TRUE(envelopes->waitForCount(1));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(envelopes->size(), 1u);

    LanPeer other{port};
    other.hello(pairingCode);
    other.sendLine(stateLine(agentShowID, 9));
    ASSERT_TRUE(envelopes->waitForCount(2));
    EXPECT_EQ(envelopes->records()[1].entry.envelope.revision, 9);

    for (const std::int64_t next : {2, 3}) {
        const auto index = envelopes->size();
        const auto answered = next == 2 ? 0 : index - 1;
        envelopes->records()[answered].entry.reply(true, next - 1);
        EXPECT_EQ(sender.readMessage()["type"], "show.ack");
        ASSERT_TRUE(envelopes->waitForCount(index + 1)) << "revision " << next;
        EXPECT_EQ(envelopes->records()[index].entry.envelope.revision, next);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(envelopes->size(), index + 1);
    }
}

TEST_F(AgentTest, AReplyAfterThePeerOrTheAgentIsGoneDeliversNothing) {
    const auto port = startAgent();
    auto leaving = std::make_unique<LanPeer>(port);
    leaving->hello(pairingCode);
    leaving->sendLine(stateLine(agentShowID, 1, "c-1"));
    ASSERT_TRUE(envelopes->waitForCount(1));
    leaving.reset();

    // Another peer on the same agent, which must be untouched by the late reply.
    auto staying = joined(port, "tolv");
    std::this_thread::sleep_for(50ms);
    const auto reply = envelopes->records()[0].entry.reply;
    reply(true, 1);
    EXPECT_TRUE(staying->staysSilent(100ms));
    staying->sendLine(stateLine(agentShowID, 2, "c-2"));
    ASSERT_TRUE(envelopes->waitForCount(2));
    envelopes->records()[1].entry.reply(true, 2);
    EXPECT_EQ(staying->readMessage()["command_id"], "c-2");

    agent->stop();
    agent.reset();
    reply(true, 3);
    envelopes->records()[1].entry.reply(true, 4);
    EXPECT_TRUE(staying->waitClosed(1s));
}

TEST_F(AgentTest, RelaysShowAppliedToTolvSubscribersOnlyWithTheRecordsOwnKeys) {
    const auto port = startAgent();
    auto tolvA = joined(port, "tolv");
    auto tolvB = joined(port, "tolv");
    auto vask = joined(port, "vask");
    LanPeer pairedOnly{port};
    pairedOnly.hello(pairingCode);

    const std::string relayed =
        R"({"type":"show.applied","accepted":true,"detail":"ok","command_id":"c1","device_id":"tolv-a"})";
    tolvA->sendLine(
        R"({"device_id":"tolv-a","extra":1,"command_id":"c1","detail":"ok","accepted":true,"type":"show.applied"})");
    EXPECT_EQ(tolvA->readLine(), relayed);
    EXPECT_EQ(tolvB->readLine(), relayed);

    pairedOnly.sendLine(R"({"type":"show.applied","accepted":false,"command_id":"c2","device_id":"x","detail":null})");
    const std::string second = R"({"type":"show.applied","accepted":false,"command_id":"c2","device_id":"x"})";
    EXPECT_EQ(tolvA->readLine(), second);
    EXPECT_EQ(tolvB->readLine(), second);
    EXPECT_TRUE(pairedOnly.staysSilent(100ms));
    EXPECT_TRUE(vask->staysSilent(100ms));

    // A connection subscribed as both hears it as a TOLV peer.
    vask->subscribe("tolv");
    EXPECT_EQ(vask->readLine(), tolvReady);
    pairedOnly.sendLine(R"({"type":"show.applied","accepted":true,"command_id":"c3","device_id":"x"})");
    EXPECT_EQ(vask->readMessage()["command_id"], "c3");
}

} // namespace
} // namespace vorne::testing
