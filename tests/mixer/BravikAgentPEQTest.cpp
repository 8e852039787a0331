#include "mixer/BravikAgentPEQ.hpp"

#include "common/Await.hpp"
#include "fakes/X32Responder/X32Responder.hpp"

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace vorne {
namespace {

Json command(const std::string& address, Json argument) {
    return Json{{"address", address}, {"args", Json::array({std::move(argument)})}};
}

TEST(BravikAgentPEQ, AllowListAndValueRules) {
    const std::vector<std::pair<std::string, bool>> addresses = {
        {"/main/st/eq/on", true},     {"/main/st/eq/6/q", true},     {"/main/st/eq/1/type", true},
        {"/mtx/06/eq/6/type", true},  {"/mtx/01/eq/on", true},       {"/ch/32/eq/4/q", true},
        {"/ch/01/eq/1/f", true},      {"/ch/10/eq/2/g", true},       {"/ch/33/eq/on", false},
        {"/ch/1/eq/on", false},       {"/ch/00/eq/on", false},       {"/ch/01/eq/5/f", false},
        {"/mtx/07/eq/on", false},     {"/mtx/6/eq/on", false},       {"/main/st/eq/7/g", false},
        {"/main/st/eq/0/g", false},   {"/main/st/eq/on/", false},    {"x/main/st/eq/on", false},
        {"/main/st/eq/1/gain", false}, {"/MAIN/st/eq/on", false},    {"/main/m/eq/on", false},
        {"/ch/01/mix/01/level", false}, {"", false},
    };
    for (const auto& [address, reviewed] : addresses) {
        EXPECT_EQ(BravikAgentPEQ::isReviewedX32PEQPath(address), reviewed) << address;
    }

    const std::vector<std::tuple<std::string, Json, bool>> values = {
        {"/mtx/02/eq/3/type", 5, true},    {"/mtx/02/eq/3/type", 0, true},    {"/mtx/02/eq/3/type", 6, false},
        {"/mtx/02/eq/3/type", 2.5, false}, {"/mtx/02/eq/3/type", -1, false},  {"/main/st/eq/on", 1.0, true},
        {"/main/st/eq/on", true, true},    {"/main/st/eq/on", false, true},   {"/main/st/eq/on", 0.5, false},
        {"/main/st/eq/on", 2, false},      {"/main/st/eq/2/g", 1.0, true},    {"/main/st/eq/2/g", 0.0, true},
        {"/main/st/eq/2/g", 1.0001, false}, {"/main/st/eq/2/g", -0.1, false}, {"/main/st/eq/2/g", 1e300, false},
        {"/main/st/eq/on", 1e300, false},  {"/main/st/eq/2/g", "0.5", false}, {"/main/st/eq/2/g", nullptr, false},
        {"/main/st/eq/on", 18446744073709551615ull, false},
    };
    for (const auto& [address, value, accepted] : values) {
        const auto commands = Json::array({command(address, value)});
        if (accepted) {
            const auto reviewed = BravikAgentPEQ::reviewCommands(commands);
            ASSERT_EQ(reviewed.size(), 1u);
            EXPECT_EQ(reviewed[0].integer, !address.ends_with("/g")) << address;
        } else {
            EXPECT_THROW(BravikAgentPEQ::reviewCommands(commands), BravikAgentPEQError) << address << " " << value.dump();
        }
    }
    // The argument list must hold exactly one number.
    for (const auto& args : {Json::array(), Json::array({0.5, 0.5}), Json::array({"0.5"}), Json(0.5)}) {
        EXPECT_THROW(BravikAgentPEQ::reviewCommands(Json::array({Json{{"address", "/main/st/eq/2/g"}, {"args", args}}})),
                     BravikAgentPEQError)
            << args.dump();
    }
    EXPECT_THROW(BravikAgentPEQ::reviewCommands(Json::array({Json{{"args", {1}}}})), BravikAgentPEQError);
}

TEST(BravikAgentPEQ, ErrorTexts) {
    EXPECT_STREQ(BravikAgentPEQError::snapshotFailed("/main/st/eq/2/g").what(), "peq_snapshot_failed: /main/st/eq/2/g");
    EXPECT_STREQ(BravikAgentPEQError::verificationFailed("/ch/01/eq/on").what(),
                 "peq_readback_verification_failed: /ch/01/eq/on");
    EXPECT_STREQ(BravikAgentPEQError::applyFailed("boom", true).what(), "peq_apply_failed: boom; rollback_verified");
    EXPECT_STREQ(BravikAgentPEQError::applyFailed("boom", false).what(), "peq_apply_failed: boom; rollback_not_verified");
    EXPECT_STREQ(BravikAgentPEQError::invalidCommand().what(), "invalid_or_unreviewed_peq_command");
}

// A console that reports fixed values whatever is written to it.
class PEQRollbackTest : public ::testing::Test {
protected:
    ~PEQRollbackTest() override {
        pool.stop();
        pool.join();
    }

    void reports(const std::string& address, double value) {
        console.setRawReply(address, X32OSC::message(address, value, X32OSC::isIntegerAddress(address)));
    }

    // "address value" for every write the console received, in order.
    std::vector<std::string> writes() const {
        std::vector<std::string> lines;
        for (const auto& datagram : console.received()) {
            const auto message = fakes::decodeX32Message(datagram.bytes);
            if (!message || !message->argument) continue;
            std::visit([&](auto value) { lines.push_back(message->address + " " + std::to_string(value)); },
                       *message->argument);
        }
        return lines;
    }

    void apply(const std::vector<ReviewedPEQCommand>& commands, const std::string& expected) {
        const BravikAgentPEQ peq{pool.get_executor(), {"x32", "127.0.0.1", console.port()}, std::chrono::milliseconds{200}};
        try {
            testing::awaitResult(peq.apply(commands));
            ADD_FAILURE() << "the apply succeeded";
        } catch (const BravikAgentPEQError& error) {
            EXPECT_EQ(std::string{error.what()}, expected);
        }
    }

    asio::thread_pool pool{2};
    fakes::X32Responder console;
};

TEST_F(PEQRollbackTest, ASnapshotValueTheReviewRefusesIsNotWrittenBack) {
    reports("/ch/01/eq/1/f", 1e30);
    reports("/ch/01/eq/1/type", 8);
    reports("/ch/01/eq/on", -5);
    reports("/ch/01/eq/1/g", 1.5);
    reports("/ch/01/eq/1/q", 0.5);
    apply({{"/ch/01/eq/1/f", 0.5, false},
           {"/ch/01/eq/1/type", 2, true},
           {"/ch/01/eq/on", 1, true},
           {"/ch/01/eq/1/g", 0.5, false},
           {"/ch/01/eq/1/q", 0.25, false}},
          "peq_apply_failed: peq_readback_verification_failed: /ch/01/eq/1/f; rollback_not_verified");
    // The five writes of the apply, and of the rollback only the one value that the review admits.
    EXPECT_EQ(writes(), (std::vector<std::string>{"/ch/01/eq/1/f 0.500000", "/ch/01/eq/1/type 2", "/ch/01/eq/on 1",
                                                  "/ch/01/eq/1/g 0.500000", "/ch/01/eq/1/q 0.250000",
                                                  "/ch/01/eq/1/q 0.500000"}));
}

TEST_F(PEQRollbackTest, ANonFiniteReportIsNoSnapshotAndNothingIsWritten) {
    reports("/ch/01/eq/1/g", std::numeric_limits<double>::quiet_NaN());
    apply({{"/ch/01/eq/1/g", 0.5, false}}, "peq_snapshot_failed: /ch/01/eq/1/g");
    EXPECT_TRUE(writes().empty());
}

} // namespace
} // namespace vorne
