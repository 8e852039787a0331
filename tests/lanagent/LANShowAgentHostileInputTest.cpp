#include "AgentHarness.hpp"

#include <random>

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
    for (int i = 0; i < 1000; ++i) burst += R"({"type":"agent.hello","pairing_token":""})" "\n";
    burst += R"({"type":"agent.subscribe","adapter":"tolv","protocol_version":1})" "\n";
    ASSERT_LE(burst.size(), LANShowAgent::maximumUnconsumedBytes);
    ASSERT_TRUE(peer.sendRaw(burst));
    EXPECT_EQ(peer.readLine(), tolvReady);
}

TEST_F(AgentTest, APeerThatNeverReadsIsDroppedWhileTheOthersAreServed) {
    const auto port = startAgent();
    LanPeer stalled{port, 4096};
    ASSERT_TRUE(stalled.join(pairingCode, "tolv"));
    LanPeer sender{port};
    sender.hello(pairingCode);

    // Every report is relayed to the stalled subscriber, far more than it can take in. With its small
    // receive window the kernel buffers little, so the agent's own queue fills.
    const std::string line = R"({"type":"show.applied","accepted":true,"command_id":"c","device_id":")" +
                             std::string(200, 'd') + "\"}\n";
    std::string chunk;
    while (chunk.size() + line.size() < 60000) chunk += line;
    // The relayed line is the same text: compact, with the record's keys in the same order.
    std::size_t relayedBytes = 0;
    for (int round = 0; relayedBytes < 4 * LANShowAgent::maximumPendingOutputBytes; ++round) {
        // Each batch waits for its answer, so the sender never has more than one read's worth in flight.
        ASSERT_TRUE(sender.sendRaw(chunk + stateLine(std::nullopt, 1, std::to_string(round)) + "\n"));
        ASSERT_EQ(sender.readMessage()["command_id"], std::to_string(round));
        relayedBytes += chunk.size();
    }

    auto newcomer = joined(port, "tolv");
    sender.sendLine(stateLine(std::nullopt, 1, "after"));
    EXPECT_EQ(sender.readMessage()["command_id"], "after");

    // The agent gave up on the stalled peer: it sees the end after far less than was relayed.
    EXPECT_TRUE(stalled.waitClosed(10s));
    EXPECT_LT(stalled.bytesReceived(), relayedBytes);
}

} // namespace
} // namespace vorne::testing
