/*
 * Exercises MixingStationClient::probe against FakeMixingStation, which serves three routes
 * (mixer, app state, console) over HTTP on loopback. A probe sends the three GETs together and
 * folds their replies into a MixingStationSnapshot; any failure, whether refused connection, bad
 * status, time-out, size cap or unreadable or wrongly shaped JSON, gives state unavailable with a
 * detail of prefix plus a reason text. The fixture shares one HttpClient and a two-thread pool,
 * and builds a fresh client for each probe. Two tests also bound process memory growth through the
 * process gauges.
 */
#include "mixer/MixingStationClient.hpp"

#include "common/Await.hpp"
#include "common/ProcessGauges.hpp"
#include "fakes/MixingStation/FakeMixingStation.hpp"

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

namespace vorne {
namespace {

using namespace std::chrono_literals;
using State = MixingStationSnapshot::ConnectionState;
using testing::CannedReply;
using testing::FakeMixingStation;

// The fixed start of every unavailable detail; tests compare it byte for byte, so it must stay in
// step with the client's text.
constexpr const char* prefix = "Mixing Stationia ei löytynyt portista 8080 tällä tietokoneella. ";

// rfind with start position 0 can only match at the front, so this is a prefix test.
bool startsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// The fake accepts the request and never answers, leaving the client to its time-out or to
// cancellation.
CannedReply stalled() {
    CannedReply reply;
    reply.stall = true;
    return reply;
}

class MixingStationClientTest : public ::testing::Test {
protected:
    // Waits for work still queued on the pool before the station and client are destroyed.
    ~MixingStationClientTest() override { pool.join(); }

    // Each call builds a new client, so no state carries over between probes; timeout is the
    // per-request limit.
    MixingStationSnapshot probe(std::chrono::milliseconds timeout = 2s) {
        MixingStationClient client{pool.get_executor(), "127.0.0.1", station.port(), http, timeout};
        return testing::awaitResult(client.probe());
    }

    // Polls up to 200 times at 5ms, about one second, for the fake to count closed connections; it
    // never fails itself, leaving the check to the caller.
    void waitForAbandoned(int count) {
        for (int i = 0; i < 200 && station.server().abandoned() < count; ++i) std::this_thread::sleep_for(5ms);
    }

    asio::thread_pool pool{2};
    HttpClient http;
    FakeMixingStation station;
};

// The fake's defaults describe a connected mixer with 32 channels and 3 RTA bands; the detail
// joins make and model, channel count and band count with middle dots.
TEST_F(MixingStationClientTest, AConnectedMixerGivesTheFullSnapshot) {
    const auto snapshot = probe();
    EXPECT_EQ(snapshot.state, State::connected);
    EXPECT_EQ(snapshot.detail, "Behringer X32 Rack on yhteydessä mikseriin \u00b7 32 kanavaa \u00b7 3 RTA-kaistaa");
    EXPECT_EQ(snapshot.host, "127.0.0.1");
    EXPECT_EQ(snapshot.restPort, station.port());
    EXPECT_EQ(snapshot.oscPort, 3000);
    EXPECT_EQ(snapshot.manufacturer, "Behringer");
    EXPECT_EQ(snapshot.model, "X32 Rack");
    EXPECT_EQ(snapshot.mixerState, "connected");
    EXPECT_EQ(snapshot.channelCount, 32);
    EXPECT_EQ(snapshot.rtaBandCount, 3);
    EXPECT_EQ(snapshot.mixerLabel(), "Behringer \u00b7 X32 Rack");
    EXPECT_EQ(snapshot.endpointLabel(), "REST 127.0.0.1:" + std::to_string(station.port()) + " \u00b7 OSC UDP 3000");

    const auto received = station.server().received();
    // One request per route, all GET with no body.
    ASSERT_EQ(received.size(), 3u);
    for (const auto& request : received) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.body, "");
    }
}

TEST_F(MixingStationClientTest, WithNothingListeningTheProbeIsUnavailableWithEmptyFields) {
    std::uint16_t closed = 0;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address_v4("127.0.0.1"), 0}};
        closed = acceptor.local_endpoint().port();
    }
    MixingStationClient client{pool.get_executor(), "127.0.0.1", closed, http};
    const auto snapshot = testing::awaitResult(client.probe());

    // Only state, detail, host and the two ports are set; every other field keeps its default, and
    // the OSC port still reads 3000.
    MixingStationSnapshot expected;
    expected.state = State::unavailable;
    expected.detail = std::string{prefix} + "Yhteyttä palvelimeen ei voitu muodostaa.";
    expected.host = "127.0.0.1";
    expected.restPort = closed;
    expected.oscPort = 3000;
    EXPECT_EQ(snapshot, expected);
    EXPECT_EQ(snapshot.mixerLabel(), "");
}

// A 404 on one route discards even the routes that answered: no make, no channel count.
TEST_F(MixingStationClientTest, OneFailingRouteMakesTheWholeProbeUnavailable) {
    station.answer(FakeMixingStation::consoleRoute, CannedReply{404, R"({"error":"nope"})"});
    const auto snapshot = probe();
    EXPECT_EQ(snapshot.state, State::unavailable);
    EXPECT_EQ(snapshot.detail, std::string{prefix} + "Mixing Stationin rajapinta ei vastannut kelvollisesti.");
    EXPECT_EQ(snapshot.manufacturer, "");
    EXPECT_EQ(snapshot.channelCount, 0);
}

// The mixer request is first in order and stalls until the 300ms time-out, while the console fails
// at once; the detail is the time-out text, so order decides, not speed.
TEST_F(MixingStationClientTest, RequestsRunTogetherAndTheFirstFailureInOrderDecides) {
    // The mixer question is asked first and hangs; the console's quick 404 must not decide.
    station.answer(FakeMixingStation::mixerRoute, stalled());
    station.answer(FakeMixingStation::consoleRoute, CannedReply{404, "{}"});
    const auto snapshot = probe(300ms);
    EXPECT_EQ(snapshot.state, State::unavailable);
    EXPECT_EQ(snapshot.detail, std::string{prefix} + "Pyyntö aikakatkaistiin.");
    // All three were sent while the first was still waiting.
    EXPECT_EQ(station.server().received().size(), 3u);
}

TEST_F(MixingStationClientTest, AnEarlyFailureCancelsTheRequestsStillRunning) {
    // The failure comes only once the other two requests are under way.
    CannedReply failure{500, "{}"};
    // The fake holds the 500 until three requests have arrived, so the other two are already
    // stalled when it lands.
    failure.afterRequests = 3;
    station.answer(FakeMixingStation::mixerRoute, failure);
    station.answer(FakeMixingStation::appStateRoute, stalled());
    station.answer(FakeMixingStation::consoleRoute, stalled());
    const auto started = std::chrono::steady_clock::now();
    // With a 60s limit, finishing under 10s shows the failure cancelled the stalled requests
    // instead of waiting them out; the fake then counts both connections as abandoned.
    const auto snapshot = probe(60s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(snapshot.detail, std::string{prefix} + "Mixing Stationin rajapinta ei vastannut kelvollisesti.");
    waitForAbandoned(2);
    EXPECT_EQ(station.server().abandoned(), 2);
}

// One row: the three JSON bodies to serve and the expected state, detail, make, model and
// mixerLabel.
struct Case {
    const char* name;
    const char* mixer;
    const char* appState;
    const char* console;
    State state;
    const char* detail;
    const char* manufacturer;
    const char* model;
    const char* mixerLabel;
};

TEST_F(MixingStationClientTest, FoldsMakeModelAndStateIntoTheSnapshot) {
    // State is trimmed and case-insensitive; any other, missing, blank or null state gives
    // available; nulls count as absent; an empty currentModel falls back to the trimmed name, but
    // a blank one gives no model at all.
    const Case cases[] = {
        {"state with blanks and a line break", R"({"manufacturer":"Behringer","currentModel":"X32"})",
         "{\"state\":\"  connected\\n\"}", R"({"totalChannels":40,"rtaFrequencies":[1,2]})", State::connected,
         "Behringer X32 on yhteydessä mikseriin · 40 kanavaa · 2 RTA-kaistaa", "Behringer", "X32", "Behringer · X32"},
        {"state in capitals, no bands", R"({"manufacturer":"Behringer","currentModel":"X32"})",
         R"({"state":"CONNECTED"})", R"({"totalChannels":40})", State::connected,
         "Behringer X32 on yhteydessä mikseriin · 40 kanavaa · 0 RTA-kaistaa", "Behringer", "X32", "Behringer · X32"},
        {"a state other than connected is told in words", R"({"manufacturer":"Behringer","currentModel":"X32"})",
         R"({"state":"Disconnected"})", "{}", State::available,
         "Behringer X32 on auki, mutta se ei ole yhteydessä mikseriin.", "Behringer", "X32", "Behringer · X32"},
        {"missing state", R"({"manufacturer":"Behringer","currentModel":"X32"})", "{}", "{}", State::available,
         "Behringer X32 on auki, mutta se ei ole yhteydessä mikseriin.", "Behringer", "X32", "Behringer · X32"},
        {"blank state", R"({"manufacturer":"Behringer","currentModel":"X32"})", R"({"state":" \t "})", "{}",
         State::available, "Behringer X32 on auki, mutta se ei ole yhteydessä mikseriin.", "Behringer", "X32",
         "Behringer · X32"},
        {"no make and no model", "{}", R"({"state":"connected"})", R"({"totalChannels":0,"rtaFrequencies":[]})",
         State::connected, "Mixing Station on yhteydessä mikseriin · 0 kanavaa · 0 RTA-kaistaa", "", "", ""},
        {"nulls are defaults", R"({"manufacturer":null,"name":null,"currentModel":null})", R"({"state":null})",
         R"({"totalChannels":null,"rtaFrequencies":null})", State::available,
         "Mixing Station on auki, mutta se ei ole yhteydessä mikseriin.", "", "", ""},
        {"empty current model falls back to the name", R"({"currentModel":"","name":" X32 "})", "{}", "{}",
         State::available, "X32 on auki, mutta se ei ole yhteydessä mikseriin.", "", "X32", "X32"},
        {"blank current model gives no model", R"({"manufacturer":"Behringer","currentModel":"  ","name":"X32"})", "{}",
         "{}", State::available, "Behringer on auki, mutta se ei ole yhteydessä mikseriin.", "Behringer", "",
         "Behringer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's station is reused, so each case replaces all three answers before probing.
        station.answerJson(FakeMixingStation::mixerRoute, c.mixer);
        station.answerJson(FakeMixingStation::appStateRoute, c.appState);
        station.answerJson(FakeMixingStation::consoleRoute, c.console);
        const auto snapshot = probe();
        EXPECT_EQ(snapshot.state, c.state);
        EXPECT_EQ(snapshot.detail, c.detail);
        EXPECT_EQ(snapshot.manufacturer, c.manufacturer);
        EXPECT_EQ(snapshot.model, c.model);
        EXPECT_EQ(snapshot.mixerLabel(), c.mixerLabel);
    }
}

TEST_F(MixingStationClientTest, AStationThatNeverEndsItsReplyIsUnavailableWithinTheDeadlineAndMemoryStaysFlat) {
    const struct {
        const char* route;
        CannedReply reply;
        const char* text;
    } cases[] = {
        {FakeMixingStation::mixerRoute, testing::endlessReply(16 << 10, 1ms), "Vastaus oli liian suuri."},
        {FakeMixingStation::consoleRoute, testing::endlessReply(16, 20ms), "Pyyntö aikakatkaistiin."},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(testing::resetPeakResident());
        const auto before = testing::residentBytes();
        const auto started = std::chrono::steady_clock::now();
        // Held outside the block so the client outlives the fake and the future can still be read
        // after it goes.
        std::optional<MixingStationClient> client;
        std::future<MixingStationSnapshot> outcome;
        bool endedInTime = false;
        {
            // A probe still running when the station goes away ends then, so the test cannot hang.
            FakeMixingStation endless;
            endless.answer(c.route, c.reply);
            client.emplace(pool.get_executor(), "127.0.0.1", endless.port(), http);
            outcome = asio::co_spawn(pool, client->probe(), asio::use_future);
            // The probe must end within the client's request deadline plus 3s slack.
            endedInTime = outcome.wait_for(MixingStationClient::requestDeadline + 3s) == std::future_status::ready;
        }
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        const auto growth = testing::peakGrowthSince(before);
        EXPECT_TRUE(endedInTime) << c.route;
        const auto snapshot = outcome.get();
        EXPECT_EQ(snapshot.state, State::unavailable) << c.route;
        EXPECT_EQ(snapshot.detail, std::string{prefix} + c.text) << c.route;
        if (testing::residentSizeShowsLiveMemory) {
            // Only checked where resident size reflects live memory; the growth must stay under 16
            // MiB.
            EXPECT_LT(growth, 16u << 20) << c.route << ": " << testing::mebibytes(growth) << " MiB";
        }
        // Records each case's duration and memory growth in the test report.
        RecordProperty(std::string{c.route} + " ms", std::to_string(took.count()));
        RecordProperty(std::string{c.route} + " growthMiB", std::to_string(testing::mebibytes(growth)));
    }
}

TEST_F(MixingStationClientTest, AReplyOfTheWrongShapeMakesTheProbeUnavailable) {
    // Wrong shapes: a text where a number belongs, a text inside a number array, an array instead
    // of an object, a number instead of a text, and a body that is not JSON.
    const std::pair<const char*, const char*> cases[] = {
        {FakeMixingStation::consoleRoute, R"({"totalChannels":"32"})"},
        {FakeMixingStation::consoleRoute, R"({"rtaFrequencies":[100,"x"]})"},
        {FakeMixingStation::appStateRoute, R"([{"state":"connected"}])"},
        {FakeMixingStation::mixerRoute, R"({"manufacturer":7})"},
        {FakeMixingStation::mixerRoute, "<html>no</html>"},
    };
    for (const auto& [route, body] : cases) {
        SCOPED_TRACE(body);
        // A fresh fake per case, so the other two routes give their default valid replies and only
        // the one bad body can cause the failure.
        FakeMixingStation fresh;
        fresh.answerJson(route, body);
        MixingStationClient client{pool.get_executor(), "127.0.0.1", fresh.port(), http};
        const auto snapshot = testing::awaitResult(client.probe());
        EXPECT_EQ(snapshot.state, State::unavailable);
        EXPECT_TRUE(startsWith(snapshot.detail, std::string{prefix} + "JSON-tietoa ei voitu lukea")) << snapshot.detail;
    }
}

TEST_F(MixingStationClientTest, DeeplyNestedRepliesWithinTheCapAreRefusedWithoutTheirMemory) {
    // The body is exactly as large as the client allows, so the size cap passes it and only the
    // nesting depth can refuse it.
    const auto nested = FakeMixingStation::nestedArrays(MixingStationClient::largestReplyBody);
    for (const char* route :
         {FakeMixingStation::mixerRoute, FakeMixingStation::appStateRoute, FakeMixingStation::consoleRoute}) {
        station.answerJson(route, nested);
    }
    ASSERT_TRUE(testing::resetPeakResident());
    const auto before = testing::residentBytes();
    for (int round = 0; round < 3; ++round) {
        const auto snapshot = probe();
        EXPECT_EQ(snapshot.state, State::unavailable);
        EXPECT_TRUE(startsWith(snapshot.detail, std::string{prefix} + "JSON-tietoa ei voitu lukea")) << snapshot.detail;
    }
    const auto growth = testing::peakGrowthSince(before);
    RecordProperty("residentGrowthMiB", std::to_string(testing::mebibytes(growth)));
    // Parsed whole, one such reply took a few hundred MiB; the bytes themselves are 3 MiB a probe.
    if (testing::residentSizeShowsLiveMemory) {
        // The bound is 64 MiB across three probes, each serving three such bodies.
        EXPECT_LT(growth, 64u << 20) << testing::mebibytes(growth) << " MiB";
    }
}

TEST(MixingStationClient, RefusesAHostThatFormsNoUrl) {
    asio::thread_pool pool{1};
    // A host containing a space forms no URL, so construction throws std::invalid_argument before
    // any request.
    EXPECT_THROW((MixingStationClient{pool.get_executor(), "bad host", 8080, HttpClient{}}), std::invalid_argument);
    pool.join();
}

} // namespace
} // namespace vorne
