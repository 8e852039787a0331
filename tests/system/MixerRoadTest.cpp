/*
 * Drives the mixer path through the local API against a fake console on the OSC port. It
 * configures the mixer, reads bus 3's sends for all 32 channels, writes one send, then applies two
 * reviewed EQ batches, each through the arm-then-apply pair. traffic decodes the fake's received
 * datagrams into text lines, so the test can check that reads, writes, read-backs and rollback
 * writes happened, and in what order. In the second batch the fake misreports one value, so
 * verification fails and the rollback is checked.
 */
#include "SystemFixture.hpp"

#include "fakes/X32Responder/X32Responder.hpp"
#include "mixer/X32OSC.hpp"

#include <bit>
#include <cmath>
#include <cstdio>

namespace vorne::testing {
namespace {

// Example: channel 7, bus 3, "level" gives /ch/07/mix/03/level; both numbers are zero-padded to
// two digits, well within 40 bytes.
std::string sendPath(int channel, int bus, const char* leaf) {
    char path[40];
    std::snprintf(path, sizeof path, "/ch/%02d/mix/%02d/%s", channel, bus, leaf);
    return path;
}

// One command as the apply endpoint takes it: an address plus a one-element args array.
Json command(const std::string& address, Json argument) {
    return Json{{"address", address}, {"args", Json::array({std::move(argument)})}};
}

// A console that keeps reporting `value` for `address`, whatever was written.
std::vector<std::uint8_t> floatReply(const std::string& address, float value) {
    // Built once; setRawReply then serves these bytes for the address regardless of later writes.
    return X32OSC::message(address, value, false);
}

// The console traffic from datagram `from` on, as "address tag [value]".
std::vector<std::string> traffic(const fakes::X32Responder& console, std::size_t from = 0) {
    std::vector<std::string> lines;
    const auto received = console.received();
    // Starting at `from` lets a check see only datagrams after a mark, so earlier traffic cannot
    // satisfy it.
    for (std::size_t i = from; i < received.size(); ++i) {
        // Undecodable datagrams become "?" so the lines still match the received datagrams one for
        // one.
        const auto message = fakes::decodeX32Message(received[i].bytes);
        if (!message) {
            lines.push_back("?");
            continue;
        }
        std::string line = message->address + " " + message->typeTag;
        // A query has no argument and shows as the address and "," alone; std::to_string prints
        // floats with six decimals, as in 0.300000.
        if (message->argument) std::visit([&](auto value) { line += " " + std::to_string(value); }, *message->argument);
        lines.push_back(line);
    }
    return lines;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class MixerRoadTest : public SystemFixture {};

TEST_F(MixerRoadTest, ConfigBusReadWritesAndReviewedEQWithVerificationAndRollbackReachTheConsole) {
    fakes::X32Responder console(kX32OSCPort);
    // Channel c gets level c/64 on bus 3, so channel 7 reads 7/64 and channel 32 reads 0.5; only
    // channel 7 is off.
    for (int c = 1; c <= 32; ++c) {
        console.setFloat(sendPath(c, 3, "level"), static_cast<float>(c) / 64.0f);
        console.setInteger(sendPath(c, 3, "on"), c == 7 ? 0 : 1);
    }
    console.setInteger("/main/st/eq/on", 0);
    console.setFloat("/main/st/eq/2/g", 0.5f);
    console.setFloat("/ch/01/eq/1/f", 0.25f);
    launch();

    const auto config = api("PUT", "/v1/config", Json{{"mixerType", "x32"}, {"ipAddress", "127.0.0.1"}}.dump());
    ASSERT_EQ(config.status, 200) << config.body;

    const auto bus = api("GET", "/v1/groups/bus-3/channels");
    ASSERT_EQ(bus.status, 200) << bus.body;
    const auto channels = bus.json()["channels"];
    ASSERT_EQ(channels.size(), 32u) << bus.body;
    // Index 6 is channel 7, since the list is zero-based.
    EXPECT_EQ(channels[6],
              (Json{{"id", "ch-7"}, {"channel", 7}, {"label", "CH 07"}, {"level", 7 / 64.0}, {"on", false}}));
    EXPECT_EQ(channels[31]["level"], 0.5);
    EXPECT_EQ(channels[31]["on"], true);
    EXPECT_TRUE(contains(traffic(console), "/ch/07/mix/03/level ,")) << "the console was never asked";

    const auto write = api("PUT", "/v1/groups/bus-3/channels/7", Json{{"level", 0.75}, {"on", true}}.dump());
    ASSERT_EQ(write.status, 200) << write.body;
    EXPECT_EQ(console.value("/ch/07/mix/03/level"), 0.75);
    EXPECT_EQ(console.value("/ch/07/mix/03/on"), 1.0);

    // Each batch below calls arm to get its own token.
    const auto arm = [&] {
        const auto reply = api("POST", "/arm-peq", Json{{"confirmation", "LQVFE AOV"}}.dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json().value("token", "");
    };
    const auto apply = [&](const std::string& token, Json commands) {
        return api("POST", "/apply-peq", Json{{"token", token}, {"commands", std::move(commands)}}.dump());
    };

    // A reviewed write: written, then read back.
    std::size_t mark = console.received().size();
    // Only datagrams after the mark taken above are checked for this batch.
    const auto applied = apply(arm(), Json::array({command("/main/st/eq/on", 1), command("/main/st/eq/2/g", 0.3)}));
    ASSERT_EQ(applied.status, 200) << applied.body;
    EXPECT_EQ(applied.json()["ok"], true) << applied.body;
    EXPECT_EQ(console.value("/main/st/eq/on"), 1.0);
    EXPECT_NEAR(*console.value("/main/st/eq/2/g"), 0.3, 1e-6);
    auto lines = traffic(console, mark);
    const auto written = std::find(lines.begin(), lines.end(), "/main/st/eq/2/g ,f 0.300000");
    ASSERT_NE(written, lines.end()) << "the gain never reached the console";
    // The read-back must follow the write: the search starts at the write's position.
    EXPECT_NE(std::find(written, lines.end(), "/main/st/eq/2/g ,"), lines.end()) << "no read-back after the write";

    // The console keeps answering 0.299 for the gain: the check fails, and every value goes back
    // to its snapshot, verified.
    console.setRawReply("/main/st/eq/2/g", floatReply("/main/st/eq/2/g", 0.299f));
    mark = console.received().size();
    // From here the fake answers the gain query with 0.299 whatever was set, so reading back 0.4
    // fails.
    const auto refused = apply(arm(), Json::array({command("/ch/01/eq/1/f", 0.75), command("/main/st/eq/2/g", 0.4),
                                                   command("/main/st/eq/on", 0)}));
    // The HTTP status for a failed, rolled-back batch is 502, not a success with ok false.
    EXPECT_EQ(refused.status, 502) << refused.body;
    EXPECT_EQ(refused.json(), (Json{{"ok", false},
                                    {"error", "peq_apply_failed: peq_readback_verification_failed: /main/st/eq/2/g; "
                                              "rollback_verified"}}));
    // The frequency is back at its snapshot 0.25, and eq/on at 1, the value the first batch left.
    EXPECT_EQ(console.value("/ch/01/eq/1/f"), 0.25);
    EXPECT_EQ(console.value("/main/st/eq/on"), 1.0);
    lines = traffic(console, mark);
    EXPECT_TRUE(contains(lines, "/ch/01/eq/1/f ,f 0.750000"));
    // The gain's snapshot is 0.299 because that is what the fake reported when the snapshot was
    // read.
    EXPECT_TRUE(contains(lines, "/main/st/eq/2/g ,f 0.299000")) << "the gain's snapshot was not written back";
    EXPECT_TRUE(contains(lines, "/ch/01/eq/1/f ,f 0.250000")) << "the frequency's snapshot was not written back";
    EXPECT_EQ(lines.back(), "/main/st/eq/on ,") << "the rollback ends with its read-back";
}

} // namespace
} // namespace vorne::testing
