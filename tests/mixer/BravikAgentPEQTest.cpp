/*
 * Tests BravikAgentPEQ's review of equaliser commands and its apply path against a fake X32
 * console that is reached with datagrams. reviewCommands is checked as a pure function on JSON:
 * which addresses pass its allow-list and which argument values each kind of address accepts.
 * PEQRollbackTest makes the console answer every read with fixed values, so readback never matches
 * and the snapshot and rollback writes become visible. PEQOnARoundingConsoleTest makes the console
 * round each write to its grid and checks that apply sends values already on that grid, so that
 * what is read back matches what was sent. Both fixtures run apply on a two-thread pool and block
 * on it with awaitResult.
 */
#include "mixer/BravikAgentPEQ.hpp"

#include "common/Await.hpp"
#include "fakes/X32Responder/X32Responder.hpp"

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace vorne {
namespace {

// Builds one command in the shape reviewCommands reads: an address, and an argument list with
// exactly one entry.
Json command(const std::string& address, Json argument) {
    return Json{{"address", address}, {"args", Json::array({std::move(argument)})}};
}

TEST(BravikAgentPEQ, AllowListAndValueRules) {
    // In the accepted cases, channels run 01 to 32 and matrices 01 to 06, always with two digits.
    // Channels have bands 1 to 4 and the main stereo bus has bands 1 to 6. The leaves are f, g, q
    // and type, plus the equaliser's own on. The match is exact: no extra slash, no prefix, no
    // upper case.
    const std::vector<std::pair<std::string, bool>> addresses = {
        {"/main/st/eq/on", true},
        {"/main/st/eq/6/q", true},
        {"/main/st/eq/1/type", true},
        {"/mtx/06/eq/6/type", true},
        {"/mtx/01/eq/on", true},
        {"/ch/32/eq/4/q", true},
        {"/ch/01/eq/1/f", true},
        {"/ch/10/eq/2/g", true},
        {"/ch/33/eq/on", false},
        {"/ch/1/eq/on", false},
        {"/ch/00/eq/on", false},
        {"/ch/01/eq/5/f", false},
        {"/mtx/07/eq/on", false},
        {"/mtx/6/eq/on", false},
        {"/main/st/eq/7/g", false},
        {"/main/st/eq/0/g", false},
        {"/main/st/eq/on/", false},
        {"x/main/st/eq/on", false},
        {"/main/st/eq/1/gain", false},
        {"/MAIN/st/eq/on", false},
        {"/main/m/eq/on", false},
        {"/ch/01/mix/01/level", false},
        {"", false},
    };
    for (const auto& [address, reviewed] : addresses) {
        EXPECT_EQ(BravikAgentPEQ::isReviewedX32PEQPath(address), reviewed) << address;
    }

    // type takes an integer from 0 to 5; on takes 0 or 1, as a number or a bool; g takes a number
    // from 0 to 1. Strings, null, huge values and a value past the largest signed integer are
    // refused.
    const std::vector<std::tuple<std::string, Json, bool>> values = {
        {"/mtx/02/eq/3/type", 5, true},
        {"/mtx/02/eq/3/type", 0, true},
        {"/mtx/02/eq/3/type", 6, false},
        {"/mtx/02/eq/3/type", 2.5, false},
        {"/mtx/02/eq/3/type", -1, false},
        {"/main/st/eq/on", 1.0, true},
        {"/main/st/eq/on", true, true},
        {"/main/st/eq/on", false, true},
        {"/main/st/eq/on", 0.5, false},
        {"/main/st/eq/on", 2, false},
        {"/main/st/eq/2/g", 1.0, true},
        {"/main/st/eq/2/g", 0.0, true},
        {"/main/st/eq/2/g", 1.0001, false},
        {"/main/st/eq/2/g", -0.1, false},
        {"/main/st/eq/2/g", 1e300, false},
        {"/main/st/eq/on", 1e300, false},
        {"/main/st/eq/2/g", "0.5", false},
        {"/main/st/eq/2/g", nullptr, false},
        {"/main/st/eq/on", 18446744073709551615ull, false},
    };
    for (const auto& [address, value, accepted] : values) {
        const auto commands = Json::array({command(address, value)});
        if (accepted) {
            const auto reviewed = BravikAgentPEQ::reviewCommands(commands);
            ASSERT_EQ(reviewed.size(), 1u);
            // In these cases only the gain leaf is sent as a float; type and on are marked as
            // integers.
            EXPECT_EQ(reviewed[0].integer, !address.ends_with("/g")) << address;
        } else {
            EXPECT_THROW(BravikAgentPEQ::reviewCommands(commands), BravikAgentPEQError)
                << address << " " << value.dump();
        }
    }
    // The argument list must hold exactly one number.
    for (const auto& args : {Json::array(), Json::array({0.5, 0.5}), Json::array({"0.5"}), Json(0.5)}) {
        EXPECT_THROW(
            BravikAgentPEQ::reviewCommands(Json::array({Json{{"address", "/main/st/eq/2/g"}, {"args", args}}})),
            BravikAgentPEQError)
            << args.dump();
    }
    // A command with no address is refused as well.
    EXPECT_THROW(BravikAgentPEQ::reviewCommands(Json::array({Json{{"args", {1}}}})), BravikAgentPEQError);
}

TEST(BravikAgentPEQ, ErrorTexts) {
    EXPECT_STREQ(BravikAgentPEQError::snapshotFailed("/main/st/eq/2/g").what(), "peq_snapshot_failed: /main/st/eq/2/g");
    EXPECT_STREQ(BravikAgentPEQError::verificationFailed("/ch/01/eq/on").what(),
                 "peq_readback_verification_failed: /ch/01/eq/on");
    EXPECT_STREQ(BravikAgentPEQError::applyFailed("boom", true).what(), "peq_apply_failed: boom; rollback_verified");
    EXPECT_STREQ(BravikAgentPEQError::applyFailed("boom", false).what(),
                 "peq_apply_failed: boom; rollback_not_verified");
    EXPECT_STREQ(BravikAgentPEQError::invalidCommand().what(), "invalid_or_unreviewed_peq_command");
}

// A console that reports fixed values whatever is written to it.
class PEQRollbackTest : public ::testing::Test {
protected:
    // The pool is stopped and joined before the members are destroyed, so no pool thread can reach
    // the console after it is gone.
    ~PEQRollbackTest() override {
        pool.stop();
        pool.join();
    }

    void reports(const std::string& address, double value) {
        // The console answers reads of `address` with this fixed message, whatever has been
        // written there.
        console.setRawReply(address, X32OSC::message(address, value, X32OSC::isIntegerAddress(address)));
    }

    // "address value" for every write the console received, in order.
    std::vector<std::string> writes() const {
        std::vector<std::string> lines;
        for (const auto& datagram : console.received()) {
            const auto message = fakes::decodeX32Message(datagram.bytes);
            // Skips datagrams that fail to decode or carry no argument, so only writes are listed.
            if (!message || !message->argument) continue;
            // std::to_string prints a float with six decimals and an integer plain, which is why
            // the expected lines differ in form.
            std::visit([&](auto value) { lines.push_back(message->address + " " + std::to_string(value)); },
                       *message->argument);
        }
        return lines;
    }

    void apply(const std::vector<ReviewedPEQCommand>& commands, const std::string& expected) {
        const BravikAgentPEQ peq{
            pool.get_executor(), {"x32", "127.0.0.1", console.port()}, std::chrono::milliseconds{200}};
        try {
            testing::awaitResult(peq.apply(commands));
            // Every call in this fixture expects apply to fail, with the exact error text given.
            ADD_FAILURE() << "the apply succeeded";
        } catch (const BravikAgentPEQError& error) {
            EXPECT_EQ(std::string{error.what()}, expected);
        }
    }

    asio::thread_pool pool{2};
    fakes::X32Responder console;
};

TEST_F(PEQRollbackTest, ASnapshotValueTheReviewRefusesIsNotWrittenBack) {
    // The f, type, on and g values reported here fall outside the value rules; only the Q of 0.5
    // is within them.
    reports("/ch/01/eq/1/f", 1e30);
    reports("/ch/01/eq/1/type", 8);
    reports("/ch/01/eq/on", -5);
    reports("/ch/01/eq/1/g", 1.5);
    reports("/ch/01/eq/1/q", 0.5);
    // The console keeps reporting 1e30 for f, so the readback of the first write already fails
    // verification.
    apply({{"/ch/01/eq/1/f", 0.5, false},
           {"/ch/01/eq/1/type", 2, true},
           {"/ch/01/eq/on", 1, true},
           {"/ch/01/eq/1/g", 0.5, false},
           {"/ch/01/eq/1/q", 0.25, false}},
          "peq_apply_failed: peq_readback_verification_failed: /ch/01/eq/1/f; rollback_not_verified");
    // The five writes of the apply (the Q on its grid, 18/71), and of the rollback only the one value
    // that the review admits, as the console reported it.
    EXPECT_EQ(writes(),
              (std::vector<std::string>{"/ch/01/eq/1/f 0.500000", "/ch/01/eq/1/type 2", "/ch/01/eq/on 1",
                                        "/ch/01/eq/1/g 0.500000", "/ch/01/eq/1/q 0.253521", "/ch/01/eq/1/q 0.500000"}));
}

TEST_F(PEQRollbackTest, ANonFiniteReportIsNoSnapshotAndNothingIsWritten) {
    // A NaN read fails the snapshot, before any write has been sent.
    reports("/ch/01/eq/1/g", std::numeric_limits<double>::quiet_NaN());
    apply({{"/ch/01/eq/1/g", 0.5, false}}, "peq_snapshot_failed: /ch/01/eq/1/g");
    EXPECT_TRUE(writes().empty());
}

// A console that keeps every value on its grid, as a real X32 does, and a client that computes
// normalised values from what its user sets.
class PEQOnARoundingConsoleTest : public ::testing::Test {
protected:
    // From here on, the console stores each write rounded to its grid and reports the rounded
    // value.
    PEQOnARoundingConsoleTest() { console.roundWritesToGrid(); }
    ~PEQOnARoundingConsoleTest() override {
        pool.stop();
        pool.join();
    }

    // Maps 20 Hz to 0 and 20 kHz to 1 on a log scale: 80 Hz gives ln 4 / ln 1000 ≈ 0.2007, which
    // is step 40 of 201.
    static double frequency(double hz) { return std::log(hz / 20.0) / std::log(1000.0); }
    // Maps −15 dB to 0 and +15 dB to 1: −2.2 dB gives 12.8/30 ≈ 0.4267, which is step 51 of 121.
    static double gain(double dB) { return (dB + 15.0) / 30.0; }
    // Maps Q 10 to 0 and Q 0.3 to 1, so a larger Q gives a smaller value: Q 0.7 gives ≈ 0.758,
    // which is step 54 of 72.
    static double quality(double q) { return std::log(10.0 / q) / std::log(10.0 / 0.3); }

    // The step `k` of a grid of `steps` as the console reports it.
    static double step(int k, int steps) { return static_cast<float>(k / static_cast<double>(steps - 1)); }

    // Empty when the console took the write and kept it; else why not.
    std::string apply(const std::vector<ReviewedPEQCommand>& commands) {
        const BravikAgentPEQ peq{
            pool.get_executor(), {"x32", "127.0.0.1", console.port()}, std::chrono::milliseconds{500}};
        // Any exception gives its text, so a failure here shows why, not just that apply failed.
        try {
            testing::awaitResult(peq.apply(commands));
            return {};
        } catch (const std::exception& error) {
            return error.what();
        }
    }

    // The float argument of the last write to `address` that reached the console.
    std::optional<float> lastWrite(const std::string& address) const {
        std::optional<float> written;
        for (const auto& datagram : console.received()) {
            const auto message = fakes::decodeX32Message(datagram.bytes);
            if (message && message->address == address && message->argument) {
                // Writes to these addresses carry floats; a later write to the same address
                // replaces an earlier one.
                written = std::get<float>(*message->argument);
            }
        }
        return written;
    }

    asio::thread_pool pool{2};
    fakes::X32Responder console;
};

TEST_F(PEQOnARoundingConsoleTest, RealisticBandSettingsAreWrittenOnTheGridAndKept) {
    const struct {
        const char* setting;
        std::string address;
        double requested;
        int step;
        int steps;
    } settings[] = {
        {"80 Hz", "/ch/01/eq/1/f", frequency(80), 40, 201},    {"250 Hz", "/ch/01/eq/1/f", frequency(250), 73, 201},
        {"1 kHz", "/ch/01/eq/1/f", frequency(1000), 113, 201}, {"3.15 kHz", "/ch/01/eq/1/f", frequency(3150), 146, 201},
        {"8 kHz", "/ch/01/eq/1/f", frequency(8000), 173, 201}, {"-2.2 dB", "/ch/01/eq/2/g", gain(-2.2), 51, 121},
        {"+1.1 dB", "/ch/01/eq/2/g", gain(1.1), 64, 121},      {"0 dB", "/ch/01/eq/2/g", gain(0), 60, 121},
        {"-6 dB", "/ch/01/eq/2/g", gain(-6), 36, 121},         {"+3 dB", "/ch/01/eq/2/g", gain(3), 72, 121},
        {"-3.5 dB", "/ch/01/eq/2/g", gain(-3.5), 46, 121},     {"Q 0.7", "/ch/01/eq/3/q", quality(0.7), 54, 72},
        {"Q 1.4", "/ch/01/eq/3/q", quality(1.4), 40, 72},      {"Q 2", "/ch/01/eq/3/q", quality(2), 33, 72},
        {"Q 4", "/ch/01/eq/3/q", quality(4), 19, 72},
    };
    // Every address starts at 0, so each setting in the table is a change.
    console.setFloat("/ch/01/eq/1/f", 0.0f);
    console.setFloat("/ch/01/eq/2/g", 0.0f);
    console.setFloat("/ch/01/eq/3/q", 0.0f);
    std::vector<std::string> refused;
    for (const auto& s : settings) {
        // Each setting is applied on its own; the value kept from the previous setting becomes the
        // snapshot for the next.
        const auto failure = apply({{s.address, s.requested, false}});
        if (!failure.empty()) refused.push_back(std::string{s.setting} + ": " + failure);
        // The console is sent its own step, not the float asked for, and keeps it.
        EXPECT_EQ(lastWrite(s.address), step(s.step, s.steps)) << s.setting;
        EXPECT_EQ(console.value(s.address), step(s.step, s.steps)) << s.setting;
    }
    // Comparing with an empty list prints every refused setting and its reason when the test
    // fails.
    EXPECT_EQ(refused, std::vector<std::string>{});
}

TEST_F(PEQOnARoundingConsoleTest, AFourBandRequestForOneChannelKeepsEveryValue) {
    // Band by band: frequency, gain and Q, with the step the console keeps for each.
    const struct {
        double f, g, q;
        int fStep, gStep, qStep;
    } bands[] = {
        {frequency(80), gain(-2.2), quality(0.7), 40, 51, 54},
        {frequency(250), gain(1.1), quality(1.4), 73, 64, 40},
        {frequency(1000), gain(-6), quality(2), 113, 36, 33},
        {frequency(8000), gain(3), quality(4), 173, 72, 19},
    };
    // Turning the equaliser on is the first command; the twelve band values follow it.
    std::vector<ReviewedPEQCommand> commands{{"/ch/07/eq/on", 1, true}};
    std::vector<std::pair<std::string, double>> kept;
    console.setInteger("/ch/07/eq/on", 0);
    for (int b = 1; b <= 4; ++b) {
        const auto& band = bands[b - 1];
        const std::string prefix = "/ch/07/eq/" + std::to_string(b) + "/";
        for (const auto& [leaf, value, k, steps] :
             {std::tuple{"f", band.f, band.fStep, 201}, std::tuple{"g", band.g, band.gStep, 121},
              std::tuple{"q", band.q, band.qStep, 72}}) {
            // Every band value starts at 1.0, which none of the requested steps is, so each write
            // is a real change.
            console.setFloat(prefix + leaf, 1.0f);
            commands.push_back({prefix + leaf, value, false});
            kept.emplace_back(prefix + leaf, step(k, steps));
        }
    }
    // One on command plus four bands of three values.
    ASSERT_EQ(commands.size(), 13u);
    EXPECT_EQ(apply(commands), "");
    std::size_t keptValues = 0;
    for (const auto& [address, value] : kept) {
        if (console.value(address) == value) ++keptValues;
    }
    // All twelve band values must be on their expected steps; the on command is checked separately
    // below.
    EXPECT_EQ(keptValues, 12u);
    EXPECT_EQ(console.value("/ch/07/eq/on"), 1.0);
}

TEST_F(PEQOnARoundingConsoleTest, BothEndsOfEveryRangeAreTheirOwnSteps) {
    // Checks the end points of the frequency, gain and Q ranges on the main bus's sixth band.
    for (const char* address : {"/main/st/eq/6/f", "/main/st/eq/6/g", "/main/st/eq/6/q"}) {
        for (const double end : {0.0, 1.0}) {
            // Starts at 0.5 each time, so writing the end point is a change.
            console.setFloat(address, 0.5f);
            EXPECT_EQ(apply({{address, end, false}}), "") << address << " " << end;
            // 0.0 and 1.0 are sent as they are, with no rounding away from the ends.
            EXPECT_EQ(lastWrite(address), end) << address;
            EXPECT_EQ(console.value(address), end) << address;
        }
    }
}

} // namespace
} // namespace vorne
