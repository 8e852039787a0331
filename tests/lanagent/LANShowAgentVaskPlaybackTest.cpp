#include "AgentHarness.hpp"

#include <asio/post.hpp>

#include <future>
#include <limits>
#include <thread>

namespace vorne::testing {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

const Time noon = timeAt("2025-03-01T12:00:00Z");
constexpr auto largest = std::numeric_limits<std::int64_t>::max();

VaskCueBinding cue(const std::string& id, std::int64_t atMilliseconds) {
    return {id, atMilliseconds, "vask-" + id, "Cue " + id, "src-" + id, "Source " + id};
}

void addSong(VaskPlan& plan, const std::string& setlistID, const std::string& songID,
             std::vector<VaskCueBinding> bindings) {
    plan.assignments[setlistID][songID] =
        VaskSongAssignment{"Title", "vask-song", "VASK song", std::move(bindings), ""};
}

std::string transportLine(const std::string& transport, const std::string& eventID,
                          const std::string& selection = R"("setlist_id":"s1","song_id":"g1",)",
                          const std::string& changedAt = "2025-03-01T12:00:00Z", const std::string& master = "tolv-1") {
    return R"({"type":"vask.transport","transport":)" + transport + R"(,"schema_version":1,"event_id":")" + eventID +
           R"(","master_device_id":")" + master + R"(",)" + selection + R"("changed_at":")" + changedAt + R"("})";
}

class VaskPlaybackTest : public AgentTest {
protected:
    void SetUp() override {
        clock = std::make_shared<ManualClock>(noon);
        vaskPlan = VaskPlan{};
    }

    // The transport object of the next event, which must be a transport event.
    nlohmann::json nextTransport(LanPeer& peer) {
        const auto event = peer.readMessage();
        EXPECT_EQ(event["type"], "vask.transport") << event;
        return event["transport"];
    }

    struct ReceivedCue {
        std::string line;
        nlohmann::json event;
        // How long after the moment the test gave it came.
        Steady::duration after;
    };

    ReceivedCue nextCue(LanPeer& peer, Steady::time_point since) {
        const auto line = peer.readLine();
        const auto after = Steady::now() - since;
        if (!line) {
            ADD_FAILURE() << "no cue came";
            return {"", nullptr, after};
        }
        auto event = nlohmann::json::parse(*line);
        EXPECT_EQ(event["type"], "vask.cue") << *line;
        return {*line, std::move(event), after};
    }

    std::unique_ptr<LanPeer> restartWithVaskPeer() {
        if (agent) agent->stop();
        const auto from = statuses->size();
        agent = makeAgent();
        agent->start(0);
        return joined(waitForReady(from), "vask");
    }
};

TEST_F(VaskPlaybackTest, ANewVaskSubscriberGetsReadyAndThenTheSnapshot) {
    const auto port = startAgent();
    LanPeer peer{port};
    peer.hello(pairingCode);
    peer.subscribe("vask");
    EXPECT_EQ(peer.readLine(), R"({"type":"agent.ready","adapter":"vask","protocol_version":1,"show_id":42})");
    EXPECT_EQ(peer.readLine(), transportLine(R"({"state":"stopped","position_ms":0})", "snapshot-42-0", "",
                                             "2025-03-01T12:00:00Z", "vorne"));
    EXPECT_TRUE(peer.staysSilent(100ms));
}

TEST_F(VaskPlaybackTest, FiresTheCuesAfterThePositionInOffsetOrderAndEqualOffsetsInPlanOrder) {
    addSong(*vaskPlan, "s1", "g1", {cue("b0", 0), cue("b5a", 500), cue("b1", 200), cue("b5b", 500)});
    addSong(*vaskPlan, "s1", "g2", {cue("other", 100)});
    initialState = LiveShowState{};
    initialState->revision = 6;
    const auto port = startAgent();
    auto vask = joined(port, "vask");
    auto tolv = joined(port, "tolv");

    const auto published = Steady::now();
    agent->publishAccepted(acceptedEnvelope(1, songChange("s1", "g1", TransportState::playing, 0)));
    EXPECT_EQ(
        vask->readLine(),
        transportLine(R"({"state":"playing","position_ms":0,"started_at":"2025-03-01T12:00:00Z"})", "transport-42-7"));

    const auto first = nextCue(*vask, published);
    EXPECT_EQ(first.line, R"({"type":"vask.cue","schema_version":1,"event_id":"cue-42-7-b1","show_id":42,)"
                          R"("setlist_id":"s1","song_id":"g1","cue_id":"vask-b1","source_cue_id":"src-b1","at_ms":200,)"
                          R"("occurred_at":"2025-03-01T12:00:00Z"})");
    EXPECT_GE(first.after, 200ms);
    for (const char* id : {"cue-42-7-b5a", "cue-42-7-b5b"}) {
        const auto next = nextCue(*vask, published);
        EXPECT_EQ(next.event["event_id"], id);
        EXPECT_GE(next.after, 500ms) << id;
    }
    EXPECT_TRUE(vask->staysSilent(150ms));
    // Cues are for VASK peers only.
    EXPECT_EQ(tolv->readMessage()["type"], "show.state");
    EXPECT_TRUE(tolv->staysSilent(10ms));
}

TEST_F(VaskPlaybackTest, PlayingFromAPositionArmsOnlyTheCuesAfterIt) {
    addSong(*vaskPlan, "s1", "g1", {cue("x", 100), cue("y", 300), cue("z", 600)});
    const auto port = startAgent();
    auto vask = joined(port, "vask");

    const auto published = Steady::now();
    agent->publishAccepted(acceptedEnvelope(1, songChange("s1", "g1", TransportState::playing, 300)));
    EXPECT_EQ(nextTransport(*vask),
              nlohmann::json::parse(R"({"state":"playing","position_ms":300,"started_at":"2025-03-01T11:59:59Z"})"));
    const auto only = nextCue(*vask, published);
    EXPECT_EQ(only.event["event_id"], "cue-42-1-z");
    EXPECT_GE(only.after, 300ms);
    EXPECT_TRUE(vask->staysSilent(100ms));
}

TEST_F(VaskPlaybackTest, ResumesFromThePausedPositionAndStopsAtZero) {
    addSong(*vaskPlan, "s1", "g1", {cue("c1", 1000), cue("c2", 2000)});
    const auto port = startAgent();
    auto vask = joined(port, "vask");

    agent->publishAccepted(acceptedEnvelope(1, songChange("s1", "g1", TransportState::playing, 0)));
    EXPECT_EQ(nextTransport(*vask)["state"], "playing");
    clock->advance(1800ms);
    agent->publishAccepted(acceptedEnvelope(2, transportChange(TransportState::paused)));
    EXPECT_EQ(nextTransport(*vask), nlohmann::json::parse(R"({"state":"paused","position_ms":1800})"));

    const auto resumed = Steady::now();
    agent->publishAccepted(acceptedEnvelope(3, transportChange(TransportState::playing)));
    EXPECT_EQ(nextTransport(*vask),
              nlohmann::json::parse(R"({"state":"playing","position_ms":1800,"started_at":"2025-03-01T12:00:00Z"})"));
    const auto resumedCue = nextCue(*vask, resumed);
    EXPECT_EQ(resumedCue.event["event_id"], "cue-42-3-c2");
    EXPECT_GE(resumedCue.after, 200ms);
    // The first play's timer for c1 was cancelled by the pause.
    EXPECT_TRUE(vask->staysSilent(1000ms));

    // Pause, play 100 ms before c2, and stop at once: the stop cancels its timer.
    agent->publishAccepted(acceptedEnvelope(4, transportChange(TransportState::paused)));
    agent->publishAccepted(acceptedEnvelope(5, transportChange(TransportState::playing, 1900)));
    agent->publishAccepted(acceptedEnvelope(6, transportChange(TransportState::stopped, 1900)));
    EXPECT_EQ(nextTransport(*vask)["state"], "paused");
    EXPECT_EQ(nextTransport(*vask)["position_ms"], 1900);
    EXPECT_EQ(nextTransport(*vask), nlohmann::json::parse(R"({"state":"stopped","position_ms":0})"));
    EXPECT_TRUE(vask->staysSilent(300ms));

    for (const auto state : {TransportState::armed, TransportState::unknown}) {
        agent->publishAccepted(acceptedEnvelope(7, transportChange(TransportState::playing, 700)));
        EXPECT_EQ(nextTransport(*vask)["position_ms"], 700);
        agent->publishAccepted(acceptedEnvelope(8, transportChange(state, 700)));
        EXPECT_EQ(nextTransport(*vask), nlohmann::json::parse(R"({"state":"stopped","position_ms":0})"));
    }
    EXPECT_TRUE(vask->staysSilent(400ms));
}

TEST_F(VaskPlaybackTest, StatesThatLeaveTheSongWhereItPlaysKeepItsCuesArmed) {
    addSong(*vaskPlan, "s1", "g1", {cue("d1", 300), cue("d2", 600)});
    const auto port = startAgent();
    auto vask = joined(port, "vask");

    const auto published = Steady::now();
    agent->publishAccepted(acceptedEnvelope(1, songChange("s1", "g1", TransportState::playing, 0)));
    EXPECT_EQ(nextTransport(*vask)["state"], "playing");
    // Stage settings only: no transport event, and the armed cues stay armed.
    ShowStateDelta settingsOnly;
    settingsOnly.stageSettings = StageSettings{true, "4/4", "wood", true, "accent", {}};
    agent->publishAccepted(acceptedEnvelope(2, settingsOnly));
    // Playing again, without a position or at the position the song has reached: a transport event,
    // and still the same cues, each once.
    agent->publishAccepted(acceptedEnvelope(3, transportChange(TransportState::playing)));
    EXPECT_EQ(vask->readMessage()["event_id"], "transport-42-3");
    clock->advance(100ms);
    agent->publishAccepted(acceptedEnvelope(4, transportChange(TransportState::playing, 100)));
    const auto repeated = vask->readMessage();
    EXPECT_EQ(repeated["event_id"], "transport-42-4");
    EXPECT_EQ(repeated["transport"]["position_ms"], 100);

    const auto first = nextCue(*vask, published);
    EXPECT_EQ(first.event["event_id"], "cue-42-4-d1");
    EXPECT_GE(first.after, 300ms);
    const auto second = nextCue(*vask, published);
    EXPECT_EQ(second.event["event_id"], "cue-42-4-d2");
    EXPECT_GE(second.after, 600ms);
    EXPECT_TRUE(vask->staysSilent(200ms));
}

TEST_F(VaskPlaybackTest, ASeekWhilePlayingArmsTheCuesFromTheNewPosition) {
    std::vector<VaskCueBinding> everyTenth;
    for (int at = 100; at <= 1000; at += 100) everyTenth.push_back(cue("c" + std::to_string(at), at));
    addSong(*vaskPlan, "s1", "g1", std::move(everyTenth));
    const auto port = startAgent();
    auto vask = joined(port, "vask");

    agent->publishAccepted(acceptedEnvelope(1, songChange("s1", "g1", TransportState::playing, 0)));
    EXPECT_EQ(nextTransport(*vask)["position_ms"], 0);
    EXPECT_EQ(nextCue(*vask, Steady::now()).event["event_id"], "cue-42-1-c100");

    // Forward: the cues up to the new position are passed over, the rest come on time from it.
    const auto forward = Steady::now();
    agent->publishAccepted(acceptedEnvelope(2, transportChange(TransportState::playing, 700)));
    EXPECT_EQ(nextTransport(*vask)["position_ms"], 700);
    const auto c800 = nextCue(*vask, forward);
    EXPECT_EQ(c800.event["event_id"], "cue-42-2-c800");
    EXPECT_GE(c800.after, 100ms);

    // Back: the cues after the earlier position come again, and the forward arming's are gone.
    const auto back = Steady::now();
    agent->publishAccepted(acceptedEnvelope(3, transportChange(TransportState::playing, 150)));
    EXPECT_EQ(nextTransport(*vask)["position_ms"], 150);
    for (const char* id : {"cue-42-3-c200", "cue-42-3-c300"}) EXPECT_EQ(nextCue(*vask, back).event["event_id"], id);
    agent->publishAccepted(acceptedEnvelope(4, transportChange(TransportState::stopped)));
    EXPECT_EQ(nextTransport(*vask)["state"], "stopped");
    EXPECT_TRUE(vask->staysSilent(300ms));
}

TEST_F(VaskPlaybackTest, ASongChangeArmsTheNewSongOnlyWhenItCarriesPlaying) {
    addSong(*vaskPlan, "s1", "g1", {cue("a1", 300)});
    addSong(*vaskPlan, "s1", "g2", {cue("b1", 100), cue("b2", 400)});
    const auto port = startAgent();
    auto vask = joined(port, "vask");

    agent->publishAccepted(acceptedEnvelope(1, songChange("s1", "g1", TransportState::playing, 0)));
    EXPECT_EQ(nextTransport(*vask)["state"], "playing");

    // With a position: the old song's timers go, the new song's run from the position.
    const auto changed = Steady::now();
    agent->publishAccepted(acceptedEnvelope(2, songChange("s1", "g2", TransportState::playing, 200)));
    const auto toSecond = vask->readMessage();
    EXPECT_EQ(toSecond["song_id"], "g2");
    EXPECT_EQ(toSecond["transport"]["position_ms"], 200);
    const auto b2 = nextCue(*vask, changed);
    EXPECT_EQ(b2.event["event_id"], "cue-42-2-b2");
    EXPECT_GE(b2.after, 200ms);

    // Without a position: from the start of the new song.
    const auto back = Steady::now();
    agent->publishAccepted(acceptedEnvelope(3, songChange("s1", "g1", TransportState::playing)));
    EXPECT_EQ(nextTransport(*vask)["position_ms"], 0);
    const auto a1 = nextCue(*vask, back);
    EXPECT_EQ(a1.event["event_id"], "cue-42-3-a1");
    EXPECT_GE(a1.after, 300ms);

    // Without a transport state: still playing, at 0 and without a start, and nothing sent or armed.
    agent->publishAccepted(acceptedEnvelope(4, songChange("s1", "g2", std::nullopt)));
    LanPeer late{port};
    late.hello(pairingCode);
    late.subscribe("vask");
    EXPECT_EQ(late.readMessage()["type"], "agent.ready");
    EXPECT_EQ(late.readLine(),
              transportLine(R"({"state":"playing","position_ms":0,"started_at":"2025-03-01T12:00:00Z"})",
                            "snapshot-42-4", R"("setlist_id":"s1","song_id":"g2",)"));

    // Null selections leave the playback's as it was; playing the song it holds arms its cues.
    ShowStateDelta cleared = transportChange(TransportState::playing, 0);
    cleared.hasSetlistID = true;
    cleared.hasSongID = true;
    const auto played = Steady::now();
    agent->publishAccepted(acceptedEnvelope(5, cleared));
    const auto kept = vask->readMessage();
    EXPECT_EQ(kept["setlist_id"], "s1");
    EXPECT_EQ(kept["song_id"], "g2");
    for (const char* id : {"cue-42-5-b1", "cue-42-5-b2"}) EXPECT_EQ(nextCue(*vask, played).event["event_id"], id);
    EXPECT_EQ(late.readMessage()["event_id"], "transport-42-5");
    EXPECT_EQ(late.readMessage()["event_id"], "cue-42-5-b1");
}

TEST_F(VaskPlaybackTest, TheRevisionRisesPastTheStoredOneOrJumpsToTheEnvelopes) {
    struct Case {
        std::int64_t stored;
        std::int64_t envelope;
        std::string expected;
        // After one more envelope, of revision 3.
        std::string next;
    };
    const std::vector<Case> cases = {
        {5, 2, "transport-42-6", "transport-42-7"},
        {5, 9, "transport-42-9", "transport-42-10"},
        {largest, 1, "transport-42-9223372036854775807", "transport-42-9223372036854775807"},
        {0, largest, "transport-42-9223372036854775807", "transport-42-9223372036854775807"},
    };
    for (const auto& c : cases) {
        initialState = LiveShowState{};
        initialState->revision = c.stored;
        auto vask = restartWithVaskPeer();
        agent->publishAccepted(acceptedEnvelope(c.envelope, transportChange(TransportState::paused)));
        EXPECT_EQ(vask->readMessage()["event_id"], c.expected) << c.stored << " " << c.envelope;
        agent->publishAccepted(acceptedEnvelope(3, transportChange(TransportState::paused)));
        EXPECT_EQ(vask->readMessage()["event_id"], c.next) << c.stored << " " << c.envelope;
    }
}

TEST_F(VaskPlaybackTest, AtTheLargestRevisionASeekStillReplacesTheArmedCues) {
    addSong(*vaskPlan, "s1", "g1", {cue("m1", 200)});
    initialState = LiveShowState{};
    initialState->revision = largest;
    const auto port = startAgent();
    auto vask = joined(port, "vask");

    const auto sought = Steady::now();
    agent->publishAccepted(acceptedEnvelope(1, songChange("s1", "g1", TransportState::playing, 0)));
    agent->publishAccepted(acceptedEnvelope(2, transportChange(TransportState::playing, 150)));
    EXPECT_EQ(vask->readMessage()["event_id"], "transport-42-9223372036854775807");
    EXPECT_EQ(vask->readMessage()["event_id"], "transport-42-9223372036854775807");
    const auto once = nextCue(*vask, sought);
    EXPECT_EQ(once.event["event_id"], "cue-42-9223372036854775807-m1");
    EXPECT_GE(once.after, 50ms);
    EXPECT_TRUE(vask->staysSilent(300ms));
}

TEST_F(VaskPlaybackTest, AStoredPlayingStateIsReportedAdvancedAndArmsItsCuesWithTheNextPlaying) {
    addSong(*vaskPlan, "s1", "g1", {cue("late", 12100), cue("later", 12300)});
    LiveShowState stored;
    stored.revision = 4;
    stored.sourceRevision = 4;
    stored.sourceDeviceID = "tolv-1";
    stored.occurredAt = noon - 20s;
    stored.selectedSetlistID = "s1";
    stored.selectedSongID = "g1";
    stored.transportState = TransportState::playing;
    stored.positionMs = 2000;
    stored.startedAt = noon - 10s;
    initialState = stored;
    const auto port = startAgent();

    LanPeer vask{port};
    vask.hello(pairingCode);
    vask.subscribe("vask");
    EXPECT_EQ(vask.readMessage()["type"], "agent.ready");
    EXPECT_EQ(vask.readLine(),
              transportLine(R"({"state":"playing","position_ms":12000,"started_at":"2025-03-01T11:59:48Z"})",
                            "snapshot-42-4", R"("setlist_id":"s1","song_id":"g1",)", "2025-03-01T11:59:40Z"));
    EXPECT_TRUE(vask.staysSilent(300ms));

    // Nothing was armed for the stored state, so the master's next "playing" arms from where it is.
    const auto played = Steady::now();
    agent->publishAccepted(acceptedEnvelope(5, transportChange(TransportState::playing)));
    EXPECT_EQ(nextTransport(vask)["position_ms"], 12000);
    const auto late = nextCue(vask, played);
    EXPECT_EQ(late.event["event_id"], "cue-42-5-late");
    EXPECT_GE(late.after, 100ms);
    EXPECT_EQ(nextCue(vask, played).event["event_id"], "cue-42-5-later");
}

TEST_F(VaskPlaybackTest, PositionsCountFromWhenTheStateWasAppliedWhateverTheWallClockDoes) {
    // The first play's timers lie far beyond the test's own run; the resume's next cue is near.
    addSong(*vaskPlan, "s1", "g1", {cue("c20000", 20000), cue("c40000", 40000), cue("c60100", 60100)});
    const std::chrono::microseconds steps[] = {5min, -1h, -30s, 1h};
    for (const auto step : steps) {
        const auto during = "after a step of " + std::to_string(step.count() / 1'000'000) + " s";
        if (agent) agent->stop();
        const auto from = statuses->size();
        agent = makeAgent();
        agent->start(0);
        const auto port = waitForReady(from);
        auto vask = joined(port, "vask");
        agent->publishAccepted(acceptedEnvelope(1, songChange("s1", "g1", TransportState::playing, 0)));
        EXPECT_EQ(nextTransport(*vask)["position_ms"], 0);
        // Once the link has done with the state (its cues are armed after its transport went out),
        // a minute of the song passes, then the wall clock steps.
        joined(port, "vask");
        clock->advance(60s);
        clock->stepWall(step);

        auto lateTolv = joined(port, "tolv");
        auto lateState = lateTolv->readMessage(500ms);
        EXPECT_EQ(lateState["show_state"]["position_ms"], 60000) << during;
        LanPeer snapshot{port};
        ASSERT_TRUE(snapshot.join(pairingCode, "vask"));
        EXPECT_EQ(nextTransport(snapshot), nlohmann::json({{"state", "playing"},
                                                           {"position_ms", 60000},
                                                           {"started_at", formatIso8601(clock->now() - 60s)}}))
            << during;

        // A pause and a resume without positions hold and go on from where the song is.
        agent->publishAccepted(acceptedEnvelope(2, transportChange(TransportState::paused)));
        EXPECT_EQ(nextTransport(*vask), nlohmann::json({{"state", "paused"}, {"position_ms", 60000}})) << during;
        const auto resumed = Steady::now();
        agent->publishAccepted(acceptedEnvelope(3, transportChange(TransportState::playing)));
        EXPECT_EQ(nextTransport(*vask)["position_ms"], 60000) << during;
        const auto line = vask->readLine(1s);
        EXPECT_EQ(line ? nlohmann::json::parse(*line).value("cue_id", "") : "no cue", "vask-c60100") << during;
        EXPECT_GE(Steady::now() - resumed, 100ms) << during;
        EXPECT_TRUE(vask->staysSilent(100ms)) << during;
    }
}

TEST_F(VaskPlaybackTest, AfterAStallOnlyTheLatestOfTheCuesMoreThanASecondLateGoesOut) {
    addSong(*vaskPlan, "s1", "g1", {cue("c1000", 1000), cue("c1050", 1050), cue("c1100", 1100), cue("c1150", 1150)});
    agent = makeAgent({}, true);
    agent->start(0);
    auto vask = joined(waitForReady(), "vask");

    const auto published = Steady::now();
    agent->publishAccepted(acceptedEnvelope(1, songChange("s1", "g1", TransportState::playing, 0)));
    EXPECT_EQ(nextTransport(*vask)["state"], "playing");
    // The link's thread stalls past every cue's time while 2.1 s of the song go by. The stall
    // begins once the thread has done with the state, whose transport goes out before its cues
    // are armed.
    std::promise<void> stalled;
    std::promise<void> release;
    asio::post(linkThread, [&stalled, stall = release.get_future().share()] {
        stalled.set_value();
        stall.wait();
    });
    stalled.get_future().wait();
    clock->advance(2100ms);
    // The cue timers, 1300 ms on, find every cue due at once when the thread is back.
    DeadlineClock::stepForward(1300ms);
    release.set_value();
    stepDeadlines(0ms, {linkThread.get_executor()});

    // 1100 and 1050 ms late: only the later one goes out; 1000 and 950 ms late: both.
    for (const char* id : {"vask-c1050", "vask-c1100", "vask-c1150"}) {
        EXPECT_EQ(nextCue(*vask, published).event["cue_id"], id);
    }
    EXPECT_TRUE(vask->staysSilent(100ms));
    EXPECT_EQ(agent->lateCuesDropped(), 1u);
}

TEST_F(VaskPlaybackTest, AfterASleepTheCuesTheSongPassedAreDroppedAndTheRestComeOnTheSongsTime) {
    addSong(*vaskPlan, "s1", "g1", {cue("c300", 300), cue("c350", 350), cue("c20000", 20000), cue("c30500", 30500)});
    const auto port = startAgent();
    auto vask = joined(port, "vask");

    agent->publishAccepted(acceptedEnvelope(1, songChange("s1", "g1", TransportState::playing, 0)));
    EXPECT_EQ(nextTransport(*vask)["state"], "playing");
    // The transport goes out before the cues are armed; a later subscriber's snapshot comes once
    // the link has done with the state.
    joined(port, "vask");
    // The computer slept for 30 s: the boot clock went on, the cue timers did not.
    clock->advance(30s);
    const auto woke = Steady::now();
    // The first timer finds the song at 30 s: of the cues it passed only the latest goes out, and
    // the next one comes half a second later, not 30 s.
    EXPECT_EQ(nextCue(*vask, woke).event["cue_id"], "vask-c20000");
    const auto next = nextCue(*vask, woke);
    EXPECT_EQ(next.event["cue_id"], "vask-c30500");
    EXPECT_GE(next.after, 500ms);
    EXPECT_EQ(agent->lateCuesDropped(), 2u);
}

TEST_F(VaskPlaybackTest, StopCancelsThePendingCues) {
    addSong(*vaskPlan, "s1", "g1", {cue("s", 300)});
    startAgent();
    agent->publishAccepted(acceptedEnvelope(1, songChange("s1", "g1", TransportState::playing, 0)));
    agent->stop();
    // The playback outlives the stop, so a peer of the next start would hear a timer that stayed.
    const auto from = statuses->size();
    agent->start(0);
    LanPeer vask{waitForReady(from)};
    vask.hello(pairingCode);
    vask.subscribe("vask");
    EXPECT_EQ(vask.readMessage()["type"], "agent.ready");
    EXPECT_EQ(vask.readMessage()["transport"]["state"], "playing");
    EXPECT_TRUE(vask.staysSilent(600ms));
}

TEST_F(VaskPlaybackTest, ExtremePositionsTimesAndPlansNeitherTrapNorArmOtherSongs) {
    std::vector<VaskCueBinding> many;
    for (int i = 0; i < 3000; ++i) many.push_back(cue("far-" + std::to_string(i), 10'000'000 + i));
    many.push_back(cue("soon", 150));
    many.push_back(cue("never", largest));
    addSong(*vaskPlan, "s1", "g1", std::move(many));
    std::vector<VaskCueBinding> otherSong;
    for (int i = 0; i < 3000; ++i) otherSong.push_back(cue("other-" + std::to_string(i), 120));
    addSong(*vaskPlan, "s1", "g2", std::move(otherSong));
    const auto port = startAgent();
    auto vask = joined(port, "vask");

    // A negative position plays from 0.
    agent->publishAccepted(acceptedEnvelope(1, songChange("s1", "g1", TransportState::playing, -5000)));
    EXPECT_EQ(nextTransport(*vask)["position_ms"], 0);
    EXPECT_EQ(vask->readMessage()["event_id"], "cue-42-1-soon");
    EXPECT_TRUE(vask->staysSilent(300ms));

    // A stored position at the top of the range, counted from the first year to the last.
    clock->set(timeAt("9999-12-31T23:59:59Z"));
    LiveShowState stored;
    stored.selectedSetlistID = "s1";
    stored.selectedSongID = "g1";
    stored.transportState = TransportState::playing;
    stored.positionMs = largest - 10;
    stored.startedAt = timeAt("0001-01-01T00:00:00Z");
    initialState = stored;
    auto extreme = restartWithVaskPeer();
    agent->publishAccepted(acceptedEnvelope(2, transportChange(TransportState::paused)));
    EXPECT_EQ(nextTransport(*extreme)["position_ms"], largest);
    agent->publishAccepted(acceptedEnvelope(3, transportChange(TransportState::playing)));
    EXPECT_EQ(nextTransport(*extreme)["position_ms"], largest);
    EXPECT_TRUE(extreme->staysSilent(200ms));
}

TEST_F(VaskPlaybackTest, AStartedAtFarBackStaysInTheFirstYearThatReadersAccept) {
    const auto firstYearToNoon =
        std::chrono::duration_cast<std::chrono::milliseconds>(noon - timeAt("0000-01-01T00:00:00Z")).count();
    const struct {
        std::int64_t positionMs;
        const char* startedAt;
    } cases[] = {
        {firstYearToNoon - 1000, "0000-01-01T00:00:01Z"},
        {firstYearToNoon, "0000-01-01T00:00:00Z"},
        {firstYearToNoon + 1000, "0000-01-01T00:00:00Z"},
        {400'000'000'000'000, "0000-01-01T00:00:00Z"},
        {largest, "0000-01-01T00:00:00Z"},
    };
    const auto port = startAgent();
    auto vask = joined(port, "vask");
    std::int64_t revision = 0;
    for (const auto& c : cases) {
        agent->publishAccepted(
            acceptedEnvelope(++revision, songChange("s1", "g1", TransportState::playing, c.positionMs)));
        const auto transport = nextTransport(*vask);
        EXPECT_EQ(transport["position_ms"], c.positionMs);
        EXPECT_EQ(transport["started_at"], std::string{c.startedAt}) << c.positionMs;
    }
}

TEST_F(VaskPlaybackTest, CuesDueAtOnceAllReachEveryPeerThatReadsInPlanOrder) {
    constexpr int count = 8000;
    std::vector<VaskCueBinding> bindings;
    // Long ids, so the cues are well past the cap together beyond what the kernel buffers.
    const auto idOf = [](int i) { return "b" + std::to_string(i) + std::string(300, '-'); };
    for (int i = 0; i < count; ++i) bindings.push_back(cue(idOf(i), 100));
    addSong(*vaskPlan, "s1", "g1", bindings);
    const auto port = startAgent();
    std::vector<std::unique_ptr<LanPeer>> readers;
    for (int i = 0; i < 3; ++i) readers.push_back(joined(port, "vask"));
    LanPeer stopped{port, 4096};
    ASSERT_TRUE(stopped.join(pairingCode, "vask"));
    EXPECT_EQ(nextTransport(stopped)["state"], "stopped");

    agent->publishAccepted(acceptedEnvelope(1, songChange("s1", "g1", TransportState::playing, 0)));
    for (auto& reader : readers) EXPECT_EQ(nextTransport(*reader)["state"], "playing");
    // The readers take a line each in turn, so each lags behind what the link has for it as a slow
    // reader would, while none stops reading for the drain deadline. The link encodes the whole
    // burst before it writes more than the first cue, which takes seconds in an instrumented build
    // on a busy machine.
    std::vector<int> inOrder(readers.size(), 0);
    bool reading = true;
    for (int i = 0; i < count && reading; ++i) {
        for (std::size_t r = 0; r < readers.size() && reading; ++r) {
            const auto line = readers[r]->readLine(20s);
            reading = line.has_value();
            if (line && nlohmann::json::parse(*line).value("cue_id", "") == "vask-" + idOf(i)) ++inOrder[r];
        }
    }
    for (std::size_t r = 0; r < readers.size(); ++r) EXPECT_EQ(inOrder[r], count) << "reader " << r;

    // The next event joins the queue behind every cue: the peer that stopped reading is now past the cap.
    agent->publishAccepted(acceptedEnvelope(2, transportChange(TransportState::paused)));
    for (auto& reader : readers) EXPECT_EQ(nextTransport(*reader)["state"], "paused");
    EXPECT_TRUE(stopped.waitClosed(1s));
}

} // namespace
} // namespace vorne::testing
