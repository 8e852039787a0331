/*
 * Exercises BravikCloudAgentState against an in-process X32Responder fake on a four-thread pool,
 * driving each coroutine to completion with awaitResult. Each test seeds the fake's replies for
 * per-channel send paths, then reads a bus (32 channels, one level and one on query each) or
 * writes levels and switches, and checks the returned rows, the datagrams the fake received and
 * the state's cache, whose keys are "bus:channel". The state's clock is the atomic tick count in
 * the fixture, so the arm tests can move time by hand. The 200ms reply time-out bounds every read
 * against a silent console.
 */
#include "mixer/BravikCloudAgentState.hpp"

#include "common/Await.hpp"
#include "fakes/X32Relay/X32Relay.hpp"
#include "fakes/X32Responder/X32MonitorApp.hpp"
#include "fakes/X32Responder/X32Responder.hpp"

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <string_view>

namespace vorne {
namespace {

using namespace std::chrono_literals;
using fakes::X32Responder;
using testing::awaitResult;

// Builds a zero-padded send address, e.g. sendPath(7, 3, "level") gives "/ch/07/mix/03/level";
// these are the same strings the fake stores replies under and the state queries.
std::string sendPath(int channel, int bus, const char* leaf) {
    char path[64];
    std::snprintf(path, sizeof path, "/ch/%02d/mix/%02d/%s", channel, bus, leaf);
    return path;
}

class BravikCloudAgentStateTest : public ::testing::Test {
protected:
    // Ended exchanges still hold their time-outs; nothing waits for those.
    ~BravikCloudAgentStateTest() override {
        // stop must come before join: join alone would wait for those pending timers to fire.
        pool.stop();
        pool.join();
    }

    // Points at the fake on loopback at its own port; the configure test compares the state's
    // stored target against this value.
    BravikAgentMixerTarget target() const { return {"x32", "127.0.0.1", console.port()}; }

    std::vector<BravikAgentMixerChannel> read(int bus) { return awaitResult(state.channels(bus, target())); }
    std::map<std::string, BravikAgentMixerSend> cache() { return awaitResult(state.cache()); }

    asio::thread_pool pool{4};
    X32Responder console;
    // Holds raw Time ticks, starting at a fixed instant, because the clock lambda runs on pool
    // threads while the test thread advances it.
    std::atomic<Time::rep> now{Time{std::chrono::seconds{1'800'000'000}}.time_since_epoch().count()};
    // Declared after pool and now, which it uses at construction; the lambda rebuilds a Time from
    // the current tick count on every call.
    BravikCloudAgentState state{pool.get_executor(), 200ms, [this] { return Time{Time::duration{now.load()}}; }};
};

// Levels are c/64, exact in both float and double, so the float sent by the fake compares equal to
// the double row, e.g. channel 7 gives 0.109375; odd channels are on.
TEST_F(BravikCloudAgentStateTest, ReadsABusFromTheConsole) {
    for (int c = 1; c <= 32; ++c) {
        console.setFloat(sendPath(c, 3, "level"), static_cast<float>(c) / 64.0f);
        console.setInteger(sendPath(c, 3, "on"), c % 2);
    }
    const auto rows = read(3);
    ASSERT_EQ(rows.size(), 32u);
    for (int c = 1; c <= 32; ++c) {
        const auto& row = rows[static_cast<std::size_t>(c - 1)];
        EXPECT_EQ(row.channel, c);
        EXPECT_EQ(row.level, c / 64.0);
        EXPECT_EQ(row.on, c % 2 == 1);
    }
    EXPECT_EQ(rows[6].id, "ch-7");
    EXPECT_EQ(rows[6].label, "CH 07");
    EXPECT_EQ(rows[31].id, "ch-32");
    EXPECT_EQ(rows[31].label, "CH 32");

    // A read stores every row it returns in the cache, so one bus read yields exactly 32 entries.
    const auto cached = cache();
    EXPECT_EQ(cached.size(), 32u);
    EXPECT_EQ(cached.at("3:7"), (BravikAgentMixerSend{7 / 64.0, true}));

    // 64 exchanges of one query each: a console answers a query wherever it came from, so none
    // registers for the console's updates.
    const auto datagrams = console.received();
    // 64 is 32 channels times two leaves; the "," type tag means each query carries no argument.
    ASSERT_EQ(datagrams.size(), 64u);
    std::set<std::string> queried;
    for (const auto& datagram : datagrams) {
        const auto query = fakes::decodeX32Message(datagram.bytes);
        ASSERT_TRUE(query);
        EXPECT_EQ(query->typeTag, ",");
        queried.insert(query->address);
    }
    EXPECT_TRUE(console.remoteClients().empty());
    EXPECT_EQ(queried.size(), 64u);
    EXPECT_TRUE(queried.contains("/ch/07/mix/03/level"));
    EXPECT_TRUE(queried.contains("/ch/32/mix/03/on"));
}

// Every query times out after 200ms; with nothing cached, rows default to level 0.0 and off, yet
// the cache still gets all 32 entries.
TEST_F(BravikCloudAgentStateTest, ASilentConsoleGivesOffRowsAndFillsTheCache) {
    console.silenceAll();
    const auto rows = read(10);
    ASSERT_EQ(rows.size(), 32u);
    for (const auto& row : rows) {
        EXPECT_EQ(row.level, 0.0);
        EXPECT_FALSE(row.on);
    }
    const auto cached = cache();
    EXPECT_EQ(cached.size(), 32u);
    EXPECT_TRUE(cached.contains("10:2"));
    EXPECT_TRUE(cached.contains("10:32"));
}

// The first read caches 0.5 and on for every channel; the console then changes to 0.25 and off, so
// any value still showing 0.5 or on came from the cache.
TEST_F(BravikCloudAgentStateTest, MissingRepliesFallBackToTheCachePerHalf) {
    for (int c = 1; c <= 32; ++c) {
        console.setFloat(sendPath(c, 5, "level"), 0.5f);
        console.setInteger(sendPath(c, 5, "on"), 1);
    }
    read(5);
    for (int c = 1; c <= 32; ++c) {
        console.setFloat(sendPath(c, 5, "level"), 0.25f);
        console.setInteger(sendPath(c, 5, "on"), 0);
    }
    console.silence(sendPath(1, 5, "level")); // level missing: the cached level stays
    console.silence(sendPath(2, 5, "on"));    // switch missing: the cached switch stays
    console.silence(sendPath(3, 5, "level"));
    console.silence(sendPath(3, 5, "on"));                // both missing
    console.setRawReply(sendPath(4, 5, "on"), {1, 2, 3}); // unreadable counts as missing
    const auto rows = read(5);
    // Channel 1: level missing keeps 0.5, its switch reply 0 gives off; channel 4's unreadable
    // switch reply keeps the cached on while its level reply gives 0.25.
    EXPECT_EQ(rows[0].level, 0.5);
    EXPECT_FALSE(rows[0].on);
    EXPECT_EQ(rows[1].level, 0.25);
    EXPECT_TRUE(rows[1].on);
    EXPECT_EQ(rows[2].level, 0.5);
    EXPECT_TRUE(rows[2].on);
    EXPECT_EQ(rows[3].level, 0.25);
    EXPECT_TRUE(rows[3].on);
    for (std::size_t i = 4; i < 32; ++i) {
        EXPECT_EQ(rows[i].level, 0.25);
        EXPECT_FALSE(rows[i].on);
    }
    // Another bus has its own entries.
    console.silenceAll();
    // Bus 6 was never read, so a silent console gives 0.0 there; the cache grows to 32 entries for
    // bus 5 plus 32 for bus 6.
    EXPECT_EQ(read(6)[0].level, 0.0);
    EXPECT_EQ(cache().size(), 64u);
}

// Integers 1 and 7 are on, 0 and -1 are off; channels 5 and 6 get no usable switch reply, and with
// an empty cache they fall back to off.
TEST_F(BravikCloudAgentStateTest, ASwitchIsOnForAnyPositiveInteger) {
    for (const auto& [c, value] : {std::pair{1, 1}, std::pair{2, 0}, std::pair{3, -1}, std::pair{4, 7}}) {
        console.setInteger(sendPath(c, 1, "on"), value);
    }
    // A switch is an integer; a float in its place answers nothing.
    console.setFloat(sendPath(5, 1, "on"), 0.5f);
    console.setFloat(sendPath(6, 1, "on"), 1.0f);
    const auto rows = read(1);
    const bool expected[] = {true, false, false, true, false, false};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(rows[i].on, expected[i]) << "channel " << i + 1;
}

TEST_F(BravikCloudAgentStateTest, NonFiniteOrMistypedRepliesAreNeitherCachedNorServed) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // A reply to the right address that answers nothing, one per channel: a non-finite float, a
    // number of the other kind, or a text.
    struct Bad {
        const char* leaf;
        std::optional<double> value; // none: a text argument
        bool integer;
    };
    const Bad bad[] = {
        {"level", nan, false}, {"level", inf, false}, {"level", -inf, false}, {"level", 1.0, true},
        {"on", inf, false},    {"on", nan, false},    {"on", 1.0, false},     {"on", std::nullopt, false},
    };
    // Builds either a typed OSC message carrying the value as float or integer, or by hand an
    // address, a ",s" type tag and a text argument.
    const auto replyOf = [](const Bad& b, int channel) {
        const auto address = sendPath(channel, 2, b.leaf);
        if (b.value) return X32OSC::message(address, b.value, b.integer);
        auto text = X32OSC::oscString(address);
        for (const auto& part : {X32OSC::oscString(",s"), X32OSC::oscString("on")}) {
            text.insert(text.end(), part.begin(), part.end());
        }
        return text;
    };
    constexpr std::size_t count = std::size(bad);
    for (std::size_t i = 0; i < count; ++i) {
        const int c = static_cast<int>(i) + 1;
        console.setFloat(sendPath(c, 2, "level"), 0.25f);
        console.setInteger(sendPath(c, 2, "on"), 1);
        // The bad datagram for that channel's leaf goes out before the fake's real reply to the
        // same address.
        console.sendBeforeReplies(sendPath(c, 2, bad[i].leaf), replyOf(bad[i], c));
    }
    // On an empty cache: the console's own answer follows the bad one and is the one taken.
    auto rows = read(2);
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(rows[i].level, 0.25) << "channel " << i + 1;
        EXPECT_TRUE(rows[i].on) << "channel " << i + 1;
    }

    // Alone, a bad reply leaves the cached value as it was.
    for (std::size_t i = 0; i < count; ++i) {
        const int c = static_cast<int>(i) + 1;
        console.silence(sendPath(c, 2, bad[i].leaf));
        console.setFloat(sendPath(c, 2, "level"), 0.75f);
        console.setInteger(sendPath(c, 2, "on"), 0);
    }
    // Only the bad reply arrives now, so the bad leaf keeps the first read's cached 0.25/on while
    // the other leaf takes the new 0.75/off, e.g. channel 1 (bad level) reads 0.25 and off,
    // channel 5 (bad switch) reads 0.75 and on.
    rows = read(2);
    for (std::size_t i = 0; i < count; ++i) {
        const bool badLevel = std::string_view{bad[i].leaf} == "level";
        EXPECT_EQ(rows[i].level, badLevel ? 0.25 : 0.75) << "channel " << i + 1;
        EXPECT_EQ(rows[i].on, !badLevel) << "channel " << i + 1;
    }
    // Checks that no bad reply ever reached the cache as a non-finite level.
    for (const auto& [key, send] : cache()) EXPECT_TRUE(std::isfinite(send.level)) << key;
}

TEST_F(BravikCloudAgentStateTest, ABusReadRunsItsQueriesTogether) {
    console.silenceAll();
    // A separate state with an 800ms time-out and no clock argument, so the read is still waiting
    // well after the 600ms check below.
    BravikCloudAgentState slow{pool.get_executor(), 800ms};
    // Run on its own thread so the test thread can watch the fake while the read blocks.
    auto reading = std::async(std::launch::async, [&] { return awaitResult(slow.channels(2, target())); });
    // One query after the other would bring 1 datagram per time-out.
    EXPECT_TRUE(console.waitForDatagrams(64, 600ms));
    EXPECT_EQ(reading.get().size(), 32u);
}

TEST_F(BravikCloudAgentStateTest, OtherOperationsRunWhileABusReadWaits) {
    console.silenceAll();
    BravikCloudAgentState slow{pool.get_executor(), 800ms};
    auto reading = std::async(std::launch::async, [&] { return awaitResult(slow.channels(2, target())); });
    ASSERT_TRUE(console.waitForDatagrams(64, 600ms));
    // The read is still waiting for its replies; the object is free meanwhile.
    awaitResult(slow.configure("x32", "127.0.0.1", console.port()));
    awaitResult(slow.setOn(true, 9, 2, target()));
    // A switch write to an uncached entry stores level 0.0 with the written switch.
    EXPECT_EQ(awaitResult(slow.cache()).at("2:9"), (BravikAgentMixerSend{0.0, true}));
    EXPECT_EQ(reading.wait_for(0s), std::future_status::timeout);
    // The read merges into the cache as it is when its replies end, so the write stays.
    EXPECT_TRUE(reading.get()[8].on);
    EXPECT_EQ(awaitResult(slow.cache()).size(), 32u);
}

TEST_F(BravikCloudAgentStateTest, WritesUseFloatsForLevelsAndIntegersForSwitchesEverywhere) {
    // Writes are awaited one at a time, so the fake receives them in order, level then switch per
    // channel; the index walk below relies on that order.
    awaitResult([&]() -> asio::awaitable<void> {
        for (int bus = 1; bus <= 16; ++bus) {
            for (int c = 1; c <= 32; ++c) {
                co_await state.setLevel(0.5, c, bus, target());
                co_await state.setOn(c % 2 == 0, c, bus, target());
            }
        }
    }());
    // 16 buses times 32 channels times two writes is 1024 datagrams.
    ASSERT_TRUE(console.waitForDatagrams(16 * 32 * 2, 5s));
    const auto got = console.received();
    ASSERT_EQ(got.size(), 16u * 32u * 2u);
    std::size_t i = 0;
    for (int bus = 1; bus <= 16; ++bus) {
        for (int c = 1; c <= 32; ++c) {
            const auto level = fakes::decodeX32Message(got[i].bytes);
            ASSERT_TRUE(level);
            EXPECT_EQ(level->address, sendPath(c, bus, "level"));
            EXPECT_EQ(level->typeTag, ",f");
            EXPECT_EQ(level->argument, (std::variant<float, std::int32_t>(0.5f)));
            const auto on = fakes::decodeX32Message(got[i + 1].bytes);
            ASSERT_TRUE(on);
            EXPECT_EQ(on->address, sendPath(c, bus, "on"));
            EXPECT_EQ(on->typeTag, ",i");
            EXPECT_EQ(on->argument, (std::variant<float, std::int32_t>(std::int32_t{c % 2 == 0})));
            i += 2;
        }
    }
    const auto cached = cache();
    EXPECT_EQ(cached.size(), 16u * 32u);
    // Channel 32 is even, so its switch was written on; channel 1 is odd, so off.
    EXPECT_EQ(cached.at("16:32"), (BravikAgentMixerSend{0.5, true}));
    EXPECT_EQ(cached.at("1:1"), (BravikAgentMixerSend{0.5, false}));
}

TEST_F(BravikCloudAgentStateTest, AWriteKeepsTheOtherHalfOfTheEntry) {
    // Never read before: a switch write stores level 0.0.
    awaitResult(state.setOn(true, 2, 10, target()));
    EXPECT_EQ(cache().at("10:2"), (BravikAgentMixerSend{0.0, true}));
    awaitResult(state.setLevel(0.8, 2, 10, target()));
    EXPECT_EQ(cache().at("10:2"), (BravikAgentMixerSend{0.8, true}));
    awaitResult(state.setOn(false, 2, 10, target()));
    EXPECT_EQ(cache().at("10:2"), (BravikAgentMixerSend{0.8, false}));
    awaitResult(state.setLevel(0.3, 4, 10, target()));
    EXPECT_EQ(cache().at("10:4"), (BravikAgentMixerSend{0.3, false}));

    // A silent console still takes the write, and a read without replies shows it.
    console.silenceAll();
    // A write needs no reply, so it succeeds against a silent console; the following read then
    // falls back to the cached 0.6.
    awaitResult(state.setLevel(0.6, 2, 10, target()));
    EXPECT_EQ(read(10)[1].level, 0.6);
}

TEST_F(BravikCloudAgentStateTest, AFailedWriteLeavesTheCacheAlone) {
    awaitResult(state.setLevel(0.4, 1, 1, target()));
    awaitResult(state.setOn(true, 1, 1, target()));
    const auto before = cache();
    // A target whose host cannot be connected, so each write throws X32OSCError.
    const BravikAgentMixerTarget unusable{"x32", fakes::X32Relay::unconnectableHost(), console.port()};
    EXPECT_THROW(awaitResult(state.setLevel(0.9, 1, 1, unusable)), X32OSCError);
    EXPECT_THROW(awaitResult(state.setOn(false, 1, 1, unusable)), X32OSCError);
    EXPECT_THROW(awaitResult(state.setOn(false, 2, 1, unusable)), X32OSCError);
    // Entries stay as they were, and the failed write to channel 2 adds no "1:2" entry.
    EXPECT_EQ(cache(), before);
}

TEST_F(BravikCloudAgentStateTest, AMonitorAppThatJoinsWhileBusesAreReadHearsEveryChange) {
    for (int c = 1; c <= 32; ++c) {
        console.setFloat(sendPath(c, 4, "level"), 0.5f);
        console.setInteger(sendPath(c, 4, "on"), 1);
    }
    // A second client that registers with the fake console for updates, as a monitor app would.
    fakes::X32MonitorApp app;
    // Waits for one more datagram than before, so the app's registration has reached the fake
    // before any change; the ASSERT only leaves the lambda.
    const auto join = [&] {
        const auto sofar = console.received().size();
        app.join(console.port());
        ASSERT_TRUE(console.waitForDatagrams(sofar + 1, 2s));
    };
    // The app joins (or rejoins, after a phone's sleep) while a local tool reads the bus.
    read(4);
    join();
    constexpr int changes = 5;
    int heard = 0;
    for (int change = 1; change <= changes; ++change) {
        // Each bus read between registrations must not disturb the app's registration, since reads
        // never register themselves.
        read(4);
        join(); // apps renew their registration well within its lifetime
        const float level = static_cast<float>(change) / 10.0f;
        console.changeOnSurface("/ch/01/mix/02/level", level);
        const auto update = app.nextUpdate(1s);
        if (update && update->address == "/ch/01/mix/02/level" &&
            update->argument == std::variant<float, std::int32_t>(level)) {
            ++heard;
        }
    }
    EXPECT_EQ(heard, changes);
    // Only the app stays registered; none of the reads added a client.
    EXPECT_EQ(console.remoteClients(), std::vector<std::uint16_t>{app.port()});
}

TEST_F(BravikCloudAgentStateTest, ConfigureSetsTheTargetAndForgetsCacheAndArm) {
    // No target until configure is called.
    EXPECT_EQ(awaitResult(state.target()), std::nullopt);
    awaitResult(state.configure("x32", "127.0.0.1", console.port()));
    EXPECT_EQ(awaitResult(state.target()), target());

    console.setFloat(sendPath(1, 1, "level"), 0.5f);
    console.setInteger(sendPath(1, 1, "on"), 1);
    read(1);
    const auto arm = awaitResult(state.armOrmiPEQ());
    // Moving to another address clears the cache and any pending arm.
    awaitResult(state.configure("x32", "192.168.1.20", kX32OSCPort));
    EXPECT_EQ(awaitResult(state.target()), (BravikAgentMixerTarget{"x32", "192.168.1.20", 10023}));
    EXPECT_TRUE(cache().empty());
    EXPECT_EQ(awaitResult(state.ormiPEQArm()), std::nullopt);
    // The token from before configure no longer matches anything.
    EXPECT_FALSE(awaitResult(state.consumeOrmiPEQArm(arm.token)));

    console.silenceAll();
    // The read passes the fixture's target explicitly; with the cache cleared and the fake silent,
    // row 1 shows the defaults.
    const auto rows = read(1);
    EXPECT_EQ(rows[0].level, 0.0);
    EXPECT_FALSE(rows[0].on);
}

// Arms are checked against the injected clock: each lasts 60s from arming, and any consume
// attempt, matching or not, uses the current arm up.
TEST_F(BravikCloudAgentStateTest, AnArmAdmitsOneAttemptBeforeItExpires) {
    const Time armedAt{Time::duration{now.load()}};
    const auto first = awaitResult(state.armOrmiPEQ());
    EXPECT_TRUE(
        std::regex_match(first.token, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
    EXPECT_EQ(first.expiresAt, armedAt + 60s);
    EXPECT_EQ(awaitResult(state.ormiPEQArm()), first);

    // A new arm replaces the old one.
    const auto second = awaitResult(state.armOrmiPEQ());
    EXPECT_NE(second.token, first.token);
    // The stale token fails, and the attempt removes the current arm, so the second token fails as
    // well.
    EXPECT_FALSE(awaitResult(state.consumeOrmiPEQArm(first.token)));
    // The failed attempt used the arm up.
    EXPECT_EQ(awaitResult(state.ormiPEQArm()), std::nullopt);
    EXPECT_FALSE(awaitResult(state.consumeOrmiPEQArm(second.token)));

    const auto third = awaitResult(state.armOrmiPEQ());
    // now counts Time ticks, so the duration is converted to that unit first; 59s is inside the
    // 60s lifetime.
    now += std::chrono::duration_cast<Time::duration>(59s).count();
    EXPECT_TRUE(awaitResult(state.consumeOrmiPEQArm(third.token)));
    EXPECT_FALSE(awaitResult(state.consumeOrmiPEQArm(third.token)));

    // Expired at exactly its expiry; the stale arm stays until the attempt.
    const auto fourth = awaitResult(state.armOrmiPEQ());
    now += std::chrono::duration_cast<Time::duration>(60s).count();
    // At exactly 60s the arm is still reported; only the consume attempt finds it expired and
    // removes it.
    EXPECT_EQ(awaitResult(state.ormiPEQArm()), fourth);
    EXPECT_FALSE(awaitResult(state.consumeOrmiPEQArm(fourth.token)));
    EXPECT_EQ(awaitResult(state.ormiPEQArm()), std::nullopt);

    // Text comparison is exact.
    const auto fifth = awaitResult(state.armOrmiPEQ());
    std::string lower = fifth.token;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(awaitResult(state.consumeOrmiPEQArm(lower)));
}

// Compact JSON keeps the key order id, channel, label, level, on; the row round-trips, and
// dropping any one key makes decoding throw DecodingError.
TEST(BravikAgentMixerChannelCoding, UsesExactlyItsFiveKeys) {
    const BravikAgentMixerChannel row{"ch-7", 7, "CH 07", 0.5, true};
    EXPECT_EQ(writeCompact(toJson(row)), R"({"id":"ch-7","channel":7,"label":"CH 07","level":0.5,"on":true})");
    EXPECT_EQ(decodeJson<BravikAgentMixerChannel>(writeCompact(toJson(row))), row);
    for (const char* missing : {"id", "channel", "label", "level", "on"}) {
        Json document = Json::parse(writeCompact(toJson(row)));
        document.erase(missing);
        EXPECT_THROW(JsonReader{document}.as<BravikAgentMixerChannel>(), DecodingError) << missing;
    }
}

} // namespace
} // namespace vorne
