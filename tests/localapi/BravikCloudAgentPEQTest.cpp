#include "localapi/LocalApiFixture.hpp"
#include "mixer/BravikAgentPEQ.hpp"

#include <asio/error.hpp>

#include <bit>
#include <cmath>
#include <variant>

namespace vorne {
namespace {

using namespace std::chrono_literals;
using testing::failure;
using testing::LocalApiTest;

Json command(const std::string& address, Json argument) {
    return Json{{"address", address}, {"args", Json::array({std::move(argument)})}};
}

// "/address ,tag value" for every datagram, so a test reads the console traffic as text.
std::vector<std::string> traffic(const std::vector<std::vector<std::uint8_t>>& datagrams) {
    std::vector<std::string> lines;
    for (const auto& datagram : datagrams) {
        const auto message = fakes::decodeX32Message(datagram);
        if (!message) {
            lines.push_back("?");
            continue;
        }
        std::string line = message->address + " " + message->typeTag;
        if (message->argument) {
            std::visit([&](auto value) { line += " " + std::to_string(value); }, *message->argument);
        }
        lines.push_back(line);
    }
    return lines;
}

// A float reply as the console would send it, carrying `value` for `address`.
std::vector<std::uint8_t> floatReply(const std::string& address, float value) {
    return X32OSC::message(address, value, false);
}

class PEQTest : public LocalApiTest {
protected:
    void SetUp() override {
        LocalApiTest::SetUp();
        console.setInteger("/main/st/eq/on", 0);
        console.setInteger("/main/st/eq/1/type", 2);
        console.setFloat("/main/st/eq/2/g", 0.5f);
        console.setFloat("/ch/01/eq/1/f", 0.25f);
        configureConsole(relay.host());
    }

    std::string arm() {
        const auto reply = call("POST", "/arm-peq", Json{{"confirmation", "LQVFE AOV"}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json().value("token", "");
    }

    fakes::HttpReply apply(const std::string& token, Json commands) {
        return call("POST", "/apply-peq", Json{{"token", token}, {"commands", std::move(commands)}});
    }

    Json targetJson() const { return Json{{"model", "X32"}, {"host", relay.host()}, {"port", 10023}}; }

    fakes::X32Responder console;
    fakes::X32Relay relay{console.port()};
};

TEST_F(LocalApiTest, ArmingNeedsThePhraseAndThenATarget) {
    for (const auto& body :
         {Json{{"confirmation", "lqvfe aov"}}, Json{{"confirmation", "LQVFE AOV "}},
          Json{{"confirmation", "LQVFE  AOV"}}, Json{{"confirmation", 1}}, Json::object(), Json::array()}) {
        const auto reply = call("POST", "/arm-peq", body);
        EXPECT_EQ(reply.status, 400) << body.dump();
        EXPECT_EQ(reply.json(), failure("type_apply_peq_to_arm_a_console_write"));
    }
    EXPECT_EQ(call("POST", "/arm-peq").status, 400);
    const auto unconfigured = call("POST", "/arm-peq", Json{{"confirmation", "LQVFE AOV"}});
    EXPECT_EQ(unconfigured.status, 409);
    EXPECT_EQ(unconfigured.json(), failure("connect_to_a_mixer_first"));

    configureConsole(fakes::X32Relay::refusingHost());
    const auto before = currentTime();
    const auto armed = call("POST", "/arm-peq", Json{{"confirmation", "LQVFE AOV"}, {"other", 1}}).json();
    EXPECT_EQ(armed["ok"], true);
    const auto token = armed["token"].get<std::string>();
    EXPECT_EQ(token.size(), 36u);
    EXPECT_EQ(token.find_first_not_of("0123456789ABCDEF-"), std::string::npos);
    EXPECT_TRUE(Uuid::parse(token));
    const double expected = static_cast<double>((before + 60s).time_since_epoch().count()) / 1000.0;
    EXPECT_NEAR(armed["expiresAt"].get<double>(), expected, 2000.0);
}

TEST_F(PEQTest, AReviewedWriteIsSnapshottedWrittenAndVerified) {
    const auto reply = apply(arm(), Json::array({command("/main/st/eq/on", true), command("/main/st/eq/1/type", 4),
                                                 command("/main/st/eq/2/g", 0.3)}));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json(), (Json{{"ok", true}, {"applied", 3}, {"verified", 3}, {"target", targetJson()}}));
    EXPECT_EQ(console.value("/main/st/eq/on"), 1.0);
    EXPECT_EQ(console.value("/main/st/eq/1/type"), 4.0);
    EXPECT_NEAR(*console.value("/main/st/eq/2/g"), 0.3, 1e-6);

    const std::vector<std::string> expected = {
        "/main/st/eq/on ,",    "/main/st/eq/1/type ,",    "/main/st/eq/2/g ,",
        "/main/st/eq/on ,i 1", "/main/st/eq/1/type ,i 4", "/main/st/eq/2/g ,f 0.300000",
        "/main/st/eq/on ,",    "/main/st/eq/1/type ,",    "/main/st/eq/2/g ,",
    };
    EXPECT_EQ(traffic(relay.received()), expected);
}

TEST_F(PEQTest, AFourBandRequestToAConsoleThatRoundsIsAppliedAndVerified) {
    console.roundWritesToGrid();
    // 80 Hz, 250 Hz, 1 kHz and 8 kHz; -2.2, +1.1, -6 and +3 dB; Q 0.7, 1.4, 2 and 4: normalised as a
    // client sends them, and none of the frequencies and Qs on the console's grid.
    const double hz[] = {80, 250, 1000, 8000}, dB[] = {-2.2, 1.1, -6, 3}, q[] = {0.7, 1.4, 2, 4};
    Json commands = Json::array({command("/ch/02/eq/on", 1)});
    console.setInteger("/ch/02/eq/on", 0);
    for (int b = 0; b < 4; ++b) {
        const std::string band = "/ch/02/eq/" + std::to_string(b + 1) + "/";
        for (const char* leaf : {"f", "g", "q"}) console.setFloat(band + leaf, 0.0f);
        commands.push_back(command(band + "f", std::log(hz[b] / 20.0) / std::log(1000.0)));
        commands.push_back(command(band + "g", (dB[b] + 15.0) / 30.0));
        commands.push_back(command(band + "q", std::log(10.0 / q[b]) / std::log(10.0 / 0.3)));
    }
    const auto reply = apply(arm(), commands);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json(), (Json{{"ok", true}, {"applied", 13}, {"verified", 13}, {"target", targetJson()}}));
    // 1 kHz is step 113 of 201 and Q 4 step 19 of 72.
    EXPECT_EQ(console.value("/ch/02/eq/3/f"), static_cast<float>(113.0 / 200.0));
    EXPECT_EQ(console.value("/ch/02/eq/4/q"), static_cast<float>(19.0 / 71.0));
}

TEST_F(PEQTest, TokensAreOneShotAndExpire) {
    const auto commands = Json::array({command("/main/st/eq/2/g", 0.4)});
    EXPECT_EQ(apply("no-such-token", commands).json(), failure("peq_write_is_not_armed"));

    // Only the latest arm admits a write, and only once.
    const auto first = arm();
    const auto second = arm();
    EXPECT_EQ(apply(second, commands).status, 200);
    EXPECT_EQ(apply(second, commands).status, 403);
    EXPECT_EQ(apply(first, commands).status, 403);

    // Trying a stale token uses the arm up as well.
    const auto third = arm();
    const auto fourth = arm();
    EXPECT_EQ(apply(third, commands).status, 403);
    EXPECT_EQ(apply(fourth, commands).status, 403);

    const auto late = arm();
    advanceClock(61s);
    const auto expired = apply(late, commands);
    EXPECT_EQ(expired.status, 403);
    EXPECT_EQ(expired.json(), failure("peq_write_is_not_armed"));

    // A new configuration drops the arm.
    const auto dropped = arm();
    configureConsole(relay.host());
    EXPECT_EQ(apply(dropped, commands).status, 403);
}

TEST_F(PEQTest, AMalformedRequestLeavesTheArmAndABadListUsesItUp) {
    const auto token = arm();
    const std::vector<Json> malformed = {
        Json::object(),
        Json{{"token", token}},
        Json{{"commands", Json::array()}},
        Json{{"token", 5}, {"commands", Json::array()}},
        Json{{"token", token}, {"commands", Json::object()}},
        Json{{"token", token}, {"commands", Json::array({command("/main/st/eq/on", 1), 7})}},
    };
    for (const auto& body : malformed) {
        const auto reply = call("POST", "/apply-peq", body);
        EXPECT_EQ(reply.status, 400) << body.dump();
        EXPECT_EQ(reply.json(), failure("reviewed_peq_commands_required")) << body.dump();
    }
    EXPECT_EQ(call("POST", "/apply-peq").json(), failure("reviewed_peq_commands_required"));

    // The arm is still there; a command that fails the review uses it up.
    const auto refused = apply(token, Json::array({command("/main/st/eq/2/g", 0.5), command("/main/st/eq/on", 2)}));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json(), failure("invalid_or_unreviewed_peq_command"));
    EXPECT_EQ(apply(token, Json::array({command("/main/st/eq/on", 1)})).status, 403);
    EXPECT_TRUE(relay.received().empty());
}

TEST_F(PEQTest, CommandCountAndTheEmptyList) {
    const auto empty = apply(arm(), Json::array());
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.json(), (Json{{"ok", true}, {"applied", 0}, {"verified", 0}, {"target", targetJson()}}));

    Json tooMany = Json::array();
    for (int i = 0; i < 31; ++i) tooMany.push_back(command("/main/st/eq/on", 1));
    const auto token = arm();
    const auto refused = apply(token, tooMany);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json(), failure("invalid_peq_command_list"));
    EXPECT_EQ(apply(token, Json::array()).status, 403);
    EXPECT_TRUE(relay.received().empty());

    tooMany.erase(tooMany.begin());
    const auto thirty = apply(arm(), tooMany);
    EXPECT_EQ(thirty.status, 200) << thirty.body;
    EXPECT_EQ(thirty.json()["applied"], 30);
    EXPECT_EQ(relay.received().size(), 3u * 30u);
}

TEST_F(PEQTest, ReadBacksWithinTheToleranceCount) {
    // The console reports 0.2997 for a written 0.3: close enough.
    console.setRawReply("/main/st/eq/2/g", floatReply("/main/st/eq/2/g", 0.2997f));
    const auto close = apply(arm(), Json::array({command("/main/st/eq/2/g", 0.3)}));
    EXPECT_EQ(close.status, 200) << close.body;
}

TEST_F(PEQTest, AFailedVerificationRollsBackAndVerifiesTheRollback) {
    // The console keeps reporting 0.299 (and its own value for the others), so 0.3 fails the check by
    // 0.001 while the write-back of 0.299 reads back as written.
    console.setRawReply("/main/st/eq/2/g", floatReply("/main/st/eq/2/g", 0.299f));
    const auto reply = apply(arm(), Json::array({command("/main/st/eq/on", 1), command("/main/st/eq/2/g", 0.3),
                                                 command("/ch/01/eq/1/f", 0.75)}));
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.json(), failure("peq_apply_failed: peq_readback_verification_failed: /main/st/eq/2/g; "
                                    "rollback_verified"));
    // Every snapshot value went back, also after the verification stopped at the second command.
    EXPECT_EQ(console.value("/main/st/eq/on"), 0.0);
    EXPECT_EQ(console.value("/ch/01/eq/1/f"), 0.25);
    const auto lines = traffic(relay.received());
    const std::vector<std::string> tail(lines.end() - 6, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"/main/st/eq/on ,i 0", "/main/st/eq/2/g ,f 0.299000",
                                              "/ch/01/eq/1/f ,f 0.250000", "/main/st/eq/on ,", "/main/st/eq/2/g ,",
                                              "/ch/01/eq/1/f ,"}));
}

TEST_F(PEQTest, AConsoleThatFallsSilentAfterTheSnapshotLeavesTheRollbackUnverified) {
    // Two commands: two datagrams of snapshot, two of writes, then nothing more is answered.
    relay.dropFrom(5);
    const auto reply = apply(arm(), Json::array({command("/main/st/eq/2/g", 0.4), command("/main/st/eq/on", 1)}));
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.json(), failure("peq_apply_failed: peq_readback_verification_failed: /main/st/eq/2/g; "
                                    "rollback_not_verified"));
    // Verification stopped at the first command; the rollback wrote and read both.
    EXPECT_EQ(traffic(relay.received()).size(), 4u + 1u + 2u + 2u);
}

TEST_F(PEQTest, ASnapshotWithoutAnAnswerWritesNothing) {
    console.silence("/main/st/eq/2/g");
    const auto reply = apply(arm(), Json::array({command("/main/st/eq/on", 1), command("/main/st/eq/2/g", 0.4),
                                                 command("/ch/01/eq/1/f", 0.5)}));
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.json(), failure("peq_snapshot_failed: /main/st/eq/2/g"));
    EXPECT_EQ(traffic(relay.received()), (std::vector<std::string>{"/main/st/eq/on ,", "/main/st/eq/2/g ,"}));
}

TEST_F(LocalApiTest, AConsoleTheNetworkRefusesAfterTheFirstWriteFailsTheReadBackAndTheRollback) {
    const auto commands =
        Json::array({command("/main/st/eq/on", 1), command("/main/st/eq/2/g", 0.4), command("/ch/01/eq/1/f", 0.5)});
    // Three datagrams of snapshot, then the first write: from there on only that exchange is heard.
    // A lone write leaves before its refusal comes back, so the other two count as sent, and the
    // first read-back is refused. Whether the relay shut the door before the second write came is a
    // race that its real-time thread nearly always wins; when it lost, the try is repeated on a
    // fresh console.
    for (int attempt = 0; attempt < 10; ++attempt) {
        fakes::X32Responder console;
        console.setInteger("/main/st/eq/on", 0);
        console.setFloat("/main/st/eq/2/g", 0.5f);
        console.setFloat("/ch/01/eq/1/f", 0.25f);
        fakes::X32Relay relay{console.port()};
        configureConsole(relay.host());
        relay.refuseOthersAfter(4);

        const auto token = call("POST", "/arm-peq", Json{{"confirmation", "LQVFE AOV"}}).json()["token"];
        const auto reply = call("POST", "/apply-peq", Json{{"token", token}, {"commands", commands}});
        const auto lines = traffic(relay.received());
        if (lines.size() > 4) continue;

        EXPECT_EQ(reply.status, 502);
        EXPECT_EQ(reply.json(), failure("peq_apply_failed: peq_readback_verification_failed: /main/st/eq/on; "
                                        "rollback_not_verified"));
        EXPECT_EQ(lines.back(), "/main/st/eq/on ,i 1");
        // The first write went through and nothing restored it; the others never reached the console.
        EXPECT_TRUE(testing::eventually([&] { return console.value("/main/st/eq/on") == 1.0; }));
        EXPECT_EQ(console.value("/main/st/eq/2/g"), 0.5);
        EXPECT_EQ(console.value("/ch/01/eq/1/f"), 0.25);
        return;
    }
    FAIL() << "the relay never closed in time";
}

} // namespace
} // namespace vorne
