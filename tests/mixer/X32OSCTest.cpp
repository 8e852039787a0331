/*
 * Tests X32OSC's OSC encoding and decoding helpers, and its UDP exchanges against a fake console
 * on loopback. The encoding tests compare whole messages byte for byte: 4-byte-padded strings, a
 * type-tag string and at most one big-endian 32-bit argument. The reading tests feed well-formed,
 * truncated and random bytes to readString, parseFirstNumber and replyValue, and expect none for
 * anything unreadable. X32OSCExchangeTest runs queries and writes on a two-thread pool while
 * X32Responder records what arrives and answers, stays silent or sends stray datagrams first. The
 * tests then check replies, time-outs, error kinds, open descriptors and memory growth.
 */
#include "mixer/X32OSC.hpp"
#include "mixer/X32OSCExchange.hpp"

#include "support/OpenFileLimit.hpp"

#include "common/Await.hpp"
#include "common/ProcessGauges.hpp"
#include "fakes/X32Relay/X32Relay.hpp"
#include "fakes/X32Responder/X32Responder.hpp"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <string_view>

namespace vorne {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using fakes::X32Responder;

// The sv literals keep their inner NULs, so the bytes are copied with those NULs in place.
X32OSCBytes bytesOf(std::string_view text) { return X32OSCBytes(text.begin(), text.end()); }

// An encoded string is its bytes plus at least one NUL, rounded up to a multiple of four: "abcd"
// has 4 bytes and gets 4 NULs to make 8, "abcde" has 5 bytes and gets 3 NULs to make 8, and 12
// characters become 16 bytes.
TEST(X32OSCEncoding, PadsStringsToWholeWordsWithAtLeastOneNul) {
    EXPECT_EQ(X32OSC::oscString(""), bytesOf("\0\0\0\0"sv));
    EXPECT_EQ(X32OSC::oscString("abcd"), bytesOf("abcd\0\0\0\0"sv));
    EXPECT_EQ(X32OSC::oscString("abcde"), bytesOf("abcde\0\0\0"sv));
    EXPECT_EQ(X32OSC::oscString("abcdefgh").size(), 12u);
    EXPECT_EQ(X32OSC::oscString("abcdefghijkl").size(), 16u);
    EXPECT_EQ(X32OSC::oscString("ä"), bytesOf("\xC3\xA4\0\0"sv)); // counted in UTF-8 bytes
    EXPECT_EQ(X32OSC::oscString("a\0b"sv), bytesOf("a\0b\0"sv));  // an inner NUL is copied as it is
}

TEST(X32OSCEncoding, BuildsTheMessageShapesByteForByte) {
    // With no value the message is the padded address followed by a type-tag string holding only a
    // comma. The 14-byte address gets 2 NULs to make 16 bytes.
    EXPECT_EQ(X32OSC::message("/main/st/eq/on", std::nullopt, false), bytesOf("/main/st/eq/on\0\0,\0\0\0"sv));
    // An integer argument is tagged ",i" and written as a big-endian 32-bit value, here 1.
    EXPECT_EQ(X32OSC::message("/ch/01/mix/01/on", 1.0, true), bytesOf("/ch/01/mix/01/on\0\0\0\0,i\0\0\0\0\0\x01"sv));
    // The 19-byte address gets a single NUL, and 0.75 as a single-precision float is 0x3F400000 in
    // big-endian order.
    EXPECT_EQ(X32OSC::message("/ch/01/mix/01/level", 0.75, false),
              bytesOf("/ch/01/mix/01/level\0,f\0\0\x3F\x40\0\0"sv));
    // The value is absent, so the flag does not matter.
    EXPECT_EQ(X32OSC::message("/a", std::nullopt, true), bytesOf("/a\0\0,\0\0\0"sv));
}

TEST(X32OSCEncoding, RoundsArgumentsAsTheConsoleExpects) {
    // Each of these messages ends in its 4-byte argument, so the lambda keeps only the last four
    // bytes.
    const auto argument = [](double value, bool integer) {
        const X32OSCBytes m = X32OSC::message("/x", value, integer);
        return X32OSCBytes(m.end() - 4, m.end());
    };
    struct Case {
        double value;
        bool integer;
        X32OSCBytes expected;
    };
    // Halves round away from zero, so 2.5 becomes 3 and -2.5 becomes -3 (0xFFFFFFFD), and ±0.4
    // becomes 0. Values within 0.4 beyond the int32 limits round back onto those limits. Floats
    // are stored in single precision, so 0.1 becomes 0x3DCCCCCD.
    const Case cases[] = {
        {2.5, true, {0, 0, 0, 3}},
        {-2.5, true, {0xFF, 0xFF, 0xFF, 0xFD}},
        {0.4, true, {0, 0, 0, 0}},
        {-0.4, true, {0, 0, 0, 0}},
        {2147483647.4, true, {0x7F, 0xFF, 0xFF, 0xFF}},
        {-2147483648.4, true, {0x80, 0, 0, 0}},
        {0.1, false, {0x3D, 0xCC, 0xCC, 0xCD}},
        {1.0, false, {0x3F, 0x80, 0, 0}},
        {-2.0, false, {0xC0, 0, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(argument(c.value, c.integer), c.expected) << c.value;
}

// 2147483647.5 rounds away from zero to 2147483648 and -2147483648.5 to -2147483649, both one past
// the int32 range. Like NaN, the infinities and 1e300, they throw unencodableInteger instead of
// being clamped.
TEST(X32OSCEncoding, RefusesIntegersWithoutA32BitForm) {
    for (const double value : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(), 2147483647.5, -2147483648.5, 1e300}) {
        try {
            X32OSC::message("/main/st/eq/on", value, true);
            ADD_FAILURE() << value << " was encoded";
        } catch (const X32OSCError& error) {
            EXPECT_EQ(error.kind(), X32OSCError::Kind::unencodableInteger);
            EXPECT_FALSE(std::string(error.what()).empty());
        }
    }
    // A float write of the same values has a form.
    EXPECT_EQ(X32OSC::message("/x", 1e300, false).size(), 12u);
}

// The whole last path segment decides, so "on" and "type" are integer addresses while "onx" is
// not.
TEST(X32OSCEncoding, TellsIntegerAddressesByTheirEnding) {
    EXPECT_TRUE(X32OSC::isIntegerAddress("/ch/05/mix/12/on"));
    EXPECT_TRUE(X32OSC::isIntegerAddress("/main/st/eq/1/type"));
    EXPECT_FALSE(X32OSC::isIntegerAddress("/ch/05/mix/12/level"));
    EXPECT_FALSE(X32OSC::isIntegerAddress("/main/st/eq/1/g"));
    EXPECT_FALSE(X32OSC::isIntegerAddress("/ch/01/mix/01/onx"));
}

// Each case gives the string read from an offset and the offset just past its NUL, rounded up to a
// multiple of four. Starting at offset 3, which holds a NUL, gives an empty string that ends at 4.
TEST(X32OSCReading, ReadsStringsAndTheirAlignedEnd) {
    const X32OSCBytes data = bytesOf("abc\0,f\0\0xyzw\0"sv);
    const struct {
        std::size_t from;
        std::string_view text;
        std::size_t next;
    } cases[] = {{0, "abc", 4}, {4, ",f", 8}, {8, "xyzw", 16} /* the NUL at 12 gives 13, rounded up */, {3, "", 4}};
    for (const auto& c : cases) {
        const auto read = X32OSC::readString(data, c.from);
        ASSERT_TRUE(read) << c.from;
        EXPECT_EQ(read->text, c.text) << c.from;
        EXPECT_EQ(read->next, c.next) << c.from;
    }

    // An offset at or past the end gives none instead of reading out of bounds.
    EXPECT_FALSE(X32OSC::readString(data, data.size()));
    EXPECT_FALSE(X32OSC::readString(data, data.size() + 10));
    // The text must also be valid UTF-8, so overlong forms and surrogate code points are refused.
    // A well-formed four-byte sequence is accepted.
    EXPECT_FALSE(X32OSC::readString(bytesOf("abc"sv), 0)); // no NUL
    EXPECT_FALSE(X32OSC::readString(bytesOf("a\xFF"
                                            "b\0"sv),
                                    0));                              // not UTF-8
    EXPECT_FALSE(X32OSC::readString(bytesOf("\xC0\xAF\0\0"sv), 0));   // overlong form
    EXPECT_FALSE(X32OSC::readString(bytesOf("\xED\xA0\x80\0"sv), 0)); // surrogate
    EXPECT_TRUE(X32OSC::readString(bytesOf("\xF0\x9F\x8E\x9A\0"sv), 0));
}

// A reply is read as an address, then a type tag starting with a comma, then the first argument,
// which must be an f or an i. Anything cut short, or a first argument of another type, gives none.
TEST(X32OSCReading, ParsesTheFirstNumberOrGivesNone) {
    struct Case {
        const char* name;
        X32OSCBytes data;
        std::optional<double> expected;
    };
    // In "float then integer" only the first argument counts, giving 1.0 instead of 7. With "comma
    // alone" the tag lists no arguments, so the bytes after it are not read. Sixty-four KiB of
    // NULs reads as an empty address followed by an empty tag with no comma.
    const Case cases[] = {
        {"float", bytesOf("/main/st/eq/on\0\0,f\0\0\x3F\x40\0\0"sv), 0.75},
        {"integer", bytesOf("/ch/01/mix/01/on\0\0\0\0,i\0\0\0\0\0\x01"sv), 1.0},
        {"negative integer", bytesOf("/a\0\0,i\0\0\xFF\xFF\xFF\xFE"sv), -2.0},
        {"float then integer", bytesOf("/a\0\0,fi\0\x3F\x80\0\0\0\0\0\x07"sv), 1.0},
        {"extra bytes after the argument", bytesOf("/a\0\0,i\0\0\0\0\0\x05junk"sv), 5.0},
        {"empty address", bytesOf("\0\0\0\0,i\0\0\0\0\0\x09"sv), 9.0},
        {"empty", {}, std::nullopt},
        {"no NUL at all", bytesOf("/main/st/eq/on"sv), std::nullopt},
        {"address not UTF-8", bytesOf("/\xFF\0\0,i\0\0\0\0\0\x01"sv), std::nullopt},
        {"nothing after the address", bytesOf("/a\0\0"sv), std::nullopt},
        {"type tag without NUL", bytesOf("/a\0\0,i"sv), std::nullopt},
        {"type tag without comma", bytesOf("/a\0\0i\0\0\0\0\0\0\x01"sv), std::nullopt},
        {"comma alone", bytesOf("/a\0\0,\0\0\0\0\0\0\x01"sv), std::nullopt},
        {"argument cut short", bytesOf("/a\0\0,f\0\0\x3F\x40\0"sv), std::nullopt},
        {"argument missing", bytesOf("/a\0\0,f\0\0"sv), std::nullopt},
        {"text argument", bytesOf("/a\0\0,s\0\0abc\0"sv), std::nullopt},
        {"blob argument", bytesOf("/a\0\0,b\0\0\0\0\0\x01"sv), std::nullopt},
        {"64 KiB without NUL", X32OSCBytes(65536, 0xFF), std::nullopt},
        {"64 KiB of NUL", X32OSCBytes(65536, 0x00), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(X32OSC::parseFirstNumber(c.data), c.expected) << c.name;
}

// replyValue needs the reply's address to equal the queried one exactly, a finite value, and an
// argument of the type isIntegerAddress expects. So "integer level" and "float switch" are
// refused. 1e30 survives as the nearest single-precision value, while 1e300 gives none.
TEST(X32OSCReading, AReplyIsAFiniteNumberOfTheKindItsAddressHolds) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const auto reply = [](std::string_view address, double value, bool integer) {
        return X32OSC::message(address, value, integer);
    };
    struct Case {
        const char* name;
        X32OSCBytes data;
        std::string_view queried;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"level", reply("/ch/01/mix/01/level", 0.5, false), "/ch/01/mix/01/level", 0.5},
        {"switch", reply("/ch/01/mix/01/on", 1, true), "/ch/01/mix/01/on", 1.0},
        {"filter type", reply("/main/st/eq/1/type", 5, true), "/main/st/eq/1/type", 5.0},
        {"huge but finite", reply("/ch/01/eq/1/f", 1e30, false), "/ch/01/eq/1/f", static_cast<double>(1e30f)},
        {"NaN level", reply("/ch/01/mix/01/level", nan, false), "/ch/01/mix/01/level", std::nullopt},
        {"infinite level", reply("/ch/01/mix/01/level", inf, false), "/ch/01/mix/01/level", std::nullopt},
        {"negative infinite", reply("/ch/01/mix/01/level", -inf, false), "/ch/01/mix/01/level", std::nullopt},
        {"float out of range", reply("/ch/01/mix/01/level", 1e300, false), "/ch/01/mix/01/level", std::nullopt},
        {"integer level", reply("/ch/01/mix/01/level", 1, true), "/ch/01/mix/01/level", std::nullopt},
        {"infinite switch", reply("/ch/01/mix/01/on", inf, false), "/ch/01/mix/01/on", std::nullopt},
        {"float switch", reply("/ch/01/mix/01/on", 1, false), "/ch/01/mix/01/on", std::nullopt},
        {"text", bytesOf("/text\0\0\0,s\0\0on\0\0"sv), "/text", std::nullopt},
        {"other address", reply("/ch/02/mix/01/level", 0.5, false), "/ch/01/mix/01/level", std::nullopt},
        {"unreadable", X32OSCBytes(64, 0xFE), "/ch/01/mix/01/level", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(X32OSC::replyValue(c.data, c.queried), c.expected) << c.name;
}

TEST(X32OSCReading, SurvivesNoise) {
    // The fixed seed makes the noise the same on every run, so a failure can be repeated.
    std::mt19937 random(20261216);
    std::uniform_int_distribution<int> byte(0, 255);
    X32OSCBytes noise(65536);
    for (auto& b : noise) b = static_cast<std::uint8_t>(byte(random));
    EXPECT_EQ(X32OSC::parseFirstNumber(noise), std::nullopt);
    // Every prefix length of a real reply, and noise behind an address: none, never a crash.
    const X32OSCBytes reply = bytesOf("/main/st/eq/on\0\0,f\0\0\x3F\x40\0\0"sv);
    // Every strict prefix of a valid reply lacks part of its argument, so each one must give none.
    for (std::size_t n = 0; n < reply.size(); ++n) {
        EXPECT_EQ(X32OSC::parseFirstNumber(std::span(reply).first(n)), std::nullopt) << n;
    }
    // Each round puts 0 to 15 random bytes after "/a" and a comma to exercise tag and argument
    // parsing. The result is not checked; only finishing without a crash matters.
    for (int round = 0; round < 200; ++round) {
        X32OSCBytes data = bytesOf("/a\0\0,"sv);
        data.resize(4 + 1 + static_cast<std::size_t>(byte(random) % 16));
        for (std::size_t i = 5; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(byte(random));
        (void)X32OSC::parseFirstNumber(data);
    }
}

// A live console on loopback and a worker pool for the exchanges.
class X32OSCExchangeTest : public ::testing::Test {
protected:
    // Ended exchanges still hold their time-outs; nothing waits for those.
    ~X32OSCExchangeTest() override {
        // Stopping first lets join return without waiting for those pending timers to fire.
        pool.stop();
        pool.join();
    }

    BravikAgentMixerTarget target() const { return {"x32", "127.0.0.1", console.port()}; }

    // awaitResult blocks the test thread until the exchange coroutine on the pool has finished.
    std::optional<double> query(const std::string& path, std::chrono::milliseconds timeout = 2s) {
        return testing::awaitResult(X32OSC::query(pool.get_executor(), path, target(), timeout));
    }

    // No reply address is passed, so the exchange ends once the datagram has gone, and the result
    // is none unless it throws. The argument type follows the address.
    std::optional<double> write(const std::string& path, double value, BravikAgentMixerTarget to,
                                std::chrono::milliseconds timeout = 2s) {
        return testing::awaitResult(X32OSC::exchange(pool.get_executor(),
                                                     {X32OSC::message(path, value, X32OSC::isIntegerAddress(path))},
                                                     std::move(to), std::nullopt, timeout));
    }

    struct Ended {
        std::chrono::steady_clock::duration after;
        std::optional<double> value;
    };

    // Runs `count` queries of `path` at once; each one's outcome and when it came, in the order they ended.
    std::vector<Ended> queryAtOnce(std::size_t count, const std::string& path, std::chrono::milliseconds timeout) {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Ended> ended;
        const auto started = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < count; ++i) {
            // The completion handlers run on pool threads, so `ended` is guarded by the mutex. A
            // thrown exception is ignored and only the value is recorded.
            asio::co_spawn(pool, X32OSC::query(pool.get_executor(), path, target(), timeout),
                           [&](std::exception_ptr, std::optional<double> value) {
                               std::lock_guard lock{mutex};
                               ended.push_back({std::chrono::steady_clock::now() - started, value});
                               changed.notify_all();
                           });
        }
        std::unique_lock lock{mutex};
        // The 30 s limit keeps a stuck exchange from hanging the test; the count check below then
        // fails instead.
        changed.wait_for(lock, 30s, [&] { return ended.size() == count; });
        EXPECT_EQ(ended.size(), count);
        return ended;
    }

    asio::thread_pool pool{2};
    X32Responder console;
};

TEST_F(X32OSCExchangeTest, QueryGetsTheNumberOverASocketOfItsOwn) {
    // The value types match isIntegerAddress, so replyValue accepts both replies.
    console.setFloat("/main/st/eq/2/g", 0.25f);
    console.setInteger("/main/st/eq/on", 1);
    EXPECT_EQ(query("/main/st/eq/2/g"), 0.25);
    EXPECT_EQ(query("/main/st/eq/on"), 1.0);

    // One datagram each, and no "/xremote": a console answers a query wherever it came from, and
    // registering for its updates would leave it sending them to a port nobody reads.
    const auto got = console.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, X32OSC::message("/main/st/eq/2/g", std::nullopt, false));
    EXPECT_EQ(got[1].bytes, X32OSC::message("/main/st/eq/on", std::nullopt, false));
    EXPECT_TRUE(console.remoteClients().empty());
    // The socket is gone once the exchange has ended, so the next one has a socket of its own (the
    // kernel may hand it the same port number).
    EXPECT_TRUE(X32Responder::isPortClosed(got[0].senderPort));
    EXPECT_TRUE(X32Responder::isPortClosed(got[1].senderPort));
    EXPECT_FALSE(X32Responder::isPortClosed(console.port()));
}

// Each query first receives a stray datagram: another channel, a longer address, a shorter prefix,
// an unrelated message, an empty datagram or noise. It must skip that datagram and return the real
// reply.
TEST_F(X32OSCExchangeTest, OnlyADatagramCarryingTheQueriedAddressIsTheReply) {
    const struct {
        const char* path;
        X32OSCBytes stray;
    } cases[] = {
        {"/ch/01/mix/01/level", X32OSC::message("/ch/02/mix/01/level", 0.5, false)},
        {"/ch/03/mix/01/level", X32OSC::message("/ch/03/mix/01/level/x", 0.5, false)},
        {"/ch/04/mix/01/level", X32OSC::message("/ch/04/mix/01", 0.5, false)},
        {"/ch/05/mix/01/level", X32OSC::message("/xremote", std::nullopt, false)},
        {"/ch/06/mix/01/level", {}},
        {"/ch/07/mix/01/level", X32OSCBytes(300, 0xFE)},
    };
    for (const auto& c : cases) {
        console.setFloat(c.path, 0.25f);
        console.sendBeforeReplies(c.path, c.stray);
        EXPECT_EQ(query(c.path), 0.25) << c.path;
    }
}

TEST_F(X32OSCExchangeTest, ANonFiniteOrMistypedReplyIsPassedOverForTheRightOne) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* path;
        X32OSCBytes before;
    } cases[] = {
        {"/ch/01/mix/02/level", X32OSC::message("/ch/01/mix/02/level", nan, false)},
        {"/ch/02/mix/02/level", X32OSC::message("/ch/02/mix/02/level", 1.0, true)},
        {"/ch/03/mix/02/level", bytesOf("/ch/03/mix/02/level\0,s\0\0on\0\0"sv)},
        {"/ch/01/mix/02/on", X32OSC::message("/ch/01/mix/02/on", inf, false)},
        {"/ch/02/mix/02/on", X32OSC::message("/ch/02/mix/02/on", 0.0, false)},
    };
    // Here the bad datagram arrives just before the correct reply, and the query must return the
    // correct value.
    for (const auto& c : cases) {
        const bool integer = X32OSC::isIntegerAddress(c.path);
        if (integer)
            console.setInteger(c.path, 1);
        else
            console.setFloat(c.path, 0.25f);
        console.sendBeforeReplies(c.path, c.before);
        EXPECT_EQ(query(c.path), integer ? 1.0 : 0.25) << c.path;
    }
    // Without the right answer after it, the bad one leaves the query to its time-out.
    for (const auto& c : cases) {
        // With the real answer silenced, the bad datagram alone must not end the query early. It
        // runs for its whole 150 ms and gives none.
        console.silence(c.path);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(query(c.path, 150ms), std::nullopt) << c.path;
        EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms) << c.path;
    }
}

TEST_F(X32OSCExchangeTest, DatagramsForOtherAddressesLeaveTheExchangeWaitingUntilItsTimeOut) {
    console.setFloat("/main/st/mix/fader", 0.5f);
    // answerAs makes the console answer one address with another address's reply, so that reply's
    // address never matches the query.
    console.answerAs("/main/st/eq/on", "/main/st/mix/fader");
    console.silence("/ch/09/mix/01/on");
    console.sendBeforeReplies("/ch/09/mix/01/on", X32OSC::message("/ch/10/mix/01/on", 1.0, true));
    for (const char* path : {"/main/st/eq/on", "/ch/09/mix/01/on"}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(query(path, 150ms), std::nullopt) << path;
        EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms) << path;
    }
}

TEST_F(X32OSCExchangeTest, ExchangesPastTheBoundWaitTheirTurnAndThenGetTheirWholeTimeOut) {
    console.silenceAll();
    // `extra` is how many queries go past kX32OSCExchangesInFlight. The file limit must cover all
    // of them plus 256 for headroom.
    const std::size_t extra = 88;
    ASSERT_GE(raiseOpenFileLimit(), kX32OSCExchangesInFlight + extra + 256);
    constexpr auto timeout = 300ms;
    const auto before = testing::openDescriptors();
    testing::PeakSampler descriptors{&testing::openDescriptors};
    auto ended = queryAtOnce(kX32OSCExchangesInFlight + extra, "/ch/01/mix/01/level", timeout);
    const auto peak = descriptors.finish();

    RecordProperty("peakDescriptorsAdded", std::to_string(peak - before));
    // Waiting exchanges must not hold a socket, so descriptors may grow by at most the in-flight
    // bound plus 16.
    EXPECT_LE(peak, before + kX32OSCExchangesInFlight + 16);
    ASSERT_FALSE(ended.empty());
    // No exchange may end before its time-out. Each of the `extra` waiters starts its own time-out
    // only after getting a slot, so at least that many end no earlier than two time-outs.
    EXPECT_GE(ended.front().after, timeout);
    const auto late = std::count_if(ended.begin(), ended.end(), [&](const Ended& e) { return e.after >= 2 * timeout; });
    EXPECT_GE(late, static_cast<std::ptrdiff_t>(extra));
    for (const auto& e : ended) EXPECT_EQ(e.value, std::nullopt);
}

TEST_F(X32OSCExchangeTest, ExchangesInFlightHoldOnlyAReplySizedBuffer) {
    console.silenceAll();
    ASSERT_GE(raiseOpenFileLimit(), kX32OSCExchangesInFlight + 256);
    ASSERT_TRUE(testing::resetPeakResident());
    const auto before = testing::residentBytes();
    queryAtOnce(kX32OSCExchangesInFlight, "/ch/01/mix/01/level", 300ms);
    const auto growth = testing::peakGrowthSince(before);
    RecordProperty("residentGrowthMiB", std::to_string(testing::mebibytes(growth)));
    // A whole UDP payload for each would be 32 MiB.
    if (testing::residentSizeShowsLiveMemory) {
        EXPECT_LT(growth, 16u << 20) << testing::mebibytes(growth) << " MiB";
    }
}

TEST_F(X32OSCExchangeTest, UnreadableOrMissingRepliesGiveNone) {
    // Each of these replies is empty, text, cut short or noise, so each query gives none. A path
    // with no reply waits out its full 150 ms.
    console.setRawReply("/empty", {});
    console.setRawReply("/text", bytesOf("/text\0\0\0,s\0\0on\0\0"sv));
    console.setRawReply("/short", bytesOf("/short\0\0,f\0\0"sv));
    console.setRawReply("/noise", X32OSCBytes(60000, 0xFE));
    for (const char* path : {"/empty", "/text", "/short", "/noise"})
        EXPECT_EQ(query(path, 150ms), std::nullopt) << path;

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(query("/unknown", 150ms), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST_F(X32OSCExchangeTest, AReplyAfterTheTimeOutChangesNothing) {
    console.setInteger("/main/st/eq/on", 1);
    // The 400 ms delay is longer than the 100 ms time-out, so the first query gives none.
    console.setReplyDelay(400ms);
    EXPECT_EQ(query("/main/st/eq/on", 100ms), std::nullopt);
    // The late reply arrives at a closed port and goes nowhere.
    std::this_thread::sleep_for(400ms);
    console.setReplyDelay(0ms);
    // The fresh query gets the current value, not the late reply left over from the earlier
    // exchange.
    EXPECT_EQ(query("/main/st/eq/on", 1s), 1.0);
}

TEST_F(X32OSCExchangeTest, WritesEndOnceSentWithoutWaitingForTheConsole) {
    console.silenceAll();
    const auto start = std::chrono::steady_clock::now();
    // Even with a 20 s time-out and no answer, a write returns none as soon as it has sent.
    EXPECT_EQ(write("/ch/03/mix/04/level", 0.5, target(), 20s), std::nullopt);
    EXPECT_EQ(write("/ch/03/mix/04/on", 1.0, target(), 20s), std::nullopt);
    // Waiting for the time-out would have taken 20 s each.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // The console is silent but still applies writes, which shows that both datagrams arrived and
    // were decoded.
    ASSERT_TRUE(console.waitForDatagrams(2, 2s));
    EXPECT_EQ(console.value("/ch/03/mix/04/level"), 0.5);
    EXPECT_TRUE(console.remoteClients().empty());
    EXPECT_EQ(console.value("/ch/03/mix/04/on"), 1.0);
}

TEST_F(X32OSCExchangeTest, ARefusedPortFailsTheNextSendAndTheQueryGivesNone) {
    // Closing the console leaves its loopback port refusing datagrams.
    console.close();
    // A lone write has left before the refusal comes back, so it counts as sent, as a write to a
    // console that is off does.
    EXPECT_EQ(write("/ch/01/mix/01/on", 1.0, target()), std::nullopt);
    // The refusal of one datagram fails the exchange's next one.
    try {
        const auto datagram = X32OSC::message("/ch/01/mix/01/on", 1.0, true);
        // Sending the same datagram twice in one exchange gives the refusal time to come back
        // before the second send.
        testing::awaitResult(X32OSC::exchange(pool.get_executor(), {datagram, datagram}, target(), std::nullopt, 2s));
        ADD_FAILURE() << "the refused exchange succeeded";
    } catch (const X32OSCError& error) {
        EXPECT_EQ(error.kind(), X32OSCError::Kind::sendFailed);
        EXPECT_EQ(error.code(), std::error_code(asio::error::connection_refused));
        EXPECT_STREQ(error.what(), "Viestin lähetys mikseriin epäonnistui: vastapää ei ota yhteyttä vastaan");
    }
    // A query reports the refused port as none instead of throwing.
    EXPECT_EQ(query("/main/st/eq/on"), std::nullopt);
}

TEST_F(X32OSCExchangeTest, ASocketTheSystemWillNotConnectFailsTheWrite) {
    BravikAgentMixerTarget broadcast = target();
    // With this host the system refuses to connect the socket. A write throws connectFailed with
    // access_denied, while a query gives none.
    broadcast.host = fakes::X32Relay::unconnectableHost();
    try {
        write("/ch/01/mix/01/level", 0.5, broadcast);
        ADD_FAILURE() << "the write succeeded";
    } catch (const X32OSCError& error) {
        EXPECT_EQ(error.kind(), X32OSCError::Kind::connectFailed);
        EXPECT_EQ(error.code(), std::error_code(asio::error::access_denied));
    }
    EXPECT_EQ(testing::awaitResult(X32OSC::query(pool.get_executor(), "/main/st/eq/on", broadcast, 2s)), std::nullopt);
}

TEST_F(X32OSCExchangeTest, HostsAreReadAsDecimalPieces) {
    console.setInteger("/main/st/eq/on", 0);
    BravikAgentMixerTarget padded = target();
    // Each piece is read as a decimal number, so zero-padded pieces still give 127.0.0.1.
    padded.host = "127.000.000.001"; // decimal, not octal
    EXPECT_EQ(testing::awaitResult(X32OSC::query(pool.get_executor(), "/main/st/eq/on", padded, 2s)), 0.0);

    for (const char* host :
         {"", "localhost", "127.0.0", "127.0.0.1.5", "127.0.0.256", "127..0.1", "::1", " 127.0.0.1"}) {
        BravikAgentMixerTarget bad = target();
        bad.host = host;
        try {
            write("/ch/01/mix/01/on", 1.0, bad);
            ADD_FAILURE() << host;
        } catch (const X32OSCError& error) {
            EXPECT_EQ(error.kind(), X32OSCError::Kind::invalidHost) << host;
        }
        EXPECT_EQ(testing::awaitResult(X32OSC::query(pool.get_executor(), "/main/st/eq/on", bad, 2s)), std::nullopt);
    }
    EXPECT_EQ(console.received().size(), 1u); // only the padded query reached the console
}

} // namespace
} // namespace vorne
