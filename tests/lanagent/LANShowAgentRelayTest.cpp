/*
 * Tests how the LAN show agent passes accepted show-state envelopes on to its "tolv" subscribers.
 * Each test starts an agent on a manual clock fixed at noon, joins `LanPeer` connections, feeds
 * envelopes in through `publishAccepted` and reads the lines each peer receives. The tests check
 * that sender times are restated on the agent's clock and that claimed leases are held between
 * bounds. They also cover what a subscriber that joins later is served, rebased from the current
 * state or from a stored one, and which peers get nothing. Time moves only when a test advances
 * the clock, so the expected values follow exactly from the advances.
 */
#include "AgentHarness.hpp"

#include <limits>

namespace vorne::testing {
namespace {

using namespace std::chrono_literals;

const Time noon = timeAt("2025-03-01T12:00:00Z");

// A time as the wire carries it: whole seconds.
Time onTheWire(Time time) { return std::chrono::floor<std::chrono::seconds>(time); }

// Reports a failure and returns a default envelope when the peer reads no line, so the caller's
// checks fail instead of dereferencing an empty optional.
ShowStateEnvelope relayedTo(LanPeer& peer) {
    const auto line = peer.readLine();
    if (!line) {
        ADD_FAILURE() << "no relayed state";
        return {};
    }
    return decodeJson<ShowStateEnvelope>(*line);
}

class RelayTest : public AgentTest {
protected:
    // Every test sees the agent's clock at noon until it advances it.
    void SetUp() override { clock = std::make_shared<ManualClock>(noon); }
};

TEST_F(RelayTest, RelaysAnAcceptedStateToEveryTolvPeerOnTheLocalClock) {
    const auto port = startAgent();
    auto first = joined(port, "tolv");
    auto second = joined(port, "tolv");
    auto vask = joined(port, "vask");
    LanPeer pairedOnly{port};
    pairedOnly.hello(pairingCode);

    auto change = songChange("s1", "g1", TransportState::playing, 1000);
    change.startedAt = timeAt("2025-03-01T09:59:59Z");
    change.stageSettings = StageSettings{true, "4/4", "wood", false, "accent", {{"click", 0.5}}};
    auto sent = acceptedEnvelope(7, change);
    sent.masterEpoch = "epoch-1";
    sent.leaseExpiresAt = timeAt("2025-03-01T10:00:30Z");
    sent.commandID = "c-7";

    // Published from a thread of the test's own.
    std::thread{[&] { agent->publishAccepted(sent); }}.join();

    // The expectation restates the sent envelope on the agent's clock: `occurred_at` and the start
    // time become noon, and the lease end lands 30 s after noon.
    auto expected = sent;
    expected.occurredAt = noon;
    expected.leaseExpiresAt = timeAt("2025-03-01T12:00:30Z");
    expected.showState.startedAt = noon;
    // Compares whole serialized lines, so both tolv peers must receive byte-identical output.
    const auto line = writeCompact(toJson(expected));
    EXPECT_EQ(first->readLine(), line);
    EXPECT_EQ(second->readLine(), line);
    // Also pins the order and formatting of the time fields on the wire, which the line comparison
    // alone would not make plain.
    EXPECT_NE(
        line.find(
            R"("occurred_at":"2025-03-01T12:00:00Z","master_epoch":"epoch-1","lease_expires_at":"2025-03-01T12:00:30Z")"),
        std::string::npos);
    // The vask subscriber is sent its own transport event, while a peer that paired but never
    // subscribed hears nothing.
    EXPECT_EQ(vask->readMessage()["type"], "vask.transport");
    EXPECT_TRUE(pairedOnly.staysSilent(100ms));
}

TEST_F(RelayTest, KeepsTheClaimedLeaseWithinBoundsAndAStartTimeOnlyWhilePlaying) {
    const auto port = startAgent();
    auto tolv = joined(port, "tolv");

    const Time sentAt = timeAt("2025-03-01T10:00:00Z");
    const Time givenStart = timeAt("2025-03-01T09:59:00Z");
    struct Case {
        const char* name;
        std::optional<Time> leaseEnd;
        std::optional<TransportState> transport;
        std::chrono::microseconds expectedLease;
        bool expectStart;
    };
    // The claimed lease is clamped to 1–120 s from the relay time, and a missing lease becomes 75
    // s. For example, 300 s becomes 120 s, 0.4 s or a negative span becomes 1 s, and `Time::max()`
    // becomes 120 s. A start time is kept only while playing.
    const std::vector<Case> cases = {
        {"no lease", std::nullopt, TransportState::playing, 75s, true},
        {"0.4 s", sentAt + 400ms, TransportState::playing, 1s, true},
        {"300 s", sentAt + 300s, TransportState::playing, 120s, true},
        {"ends before it began", sentAt - 10s, TransportState::playing, 1s, true},
        {"paused", sentAt + 30s, TransportState::paused, 30s, false},
        {"stopped", sentAt + 30s, TransportState::stopped, 30s, false},
        {"no transport state", sentAt + 30s, std::nullopt, 30s, false},
        {"at the end of time", Time::max(), TransportState::playing, 120s, true},
    };
    for (const auto& c : cases) {
        ShowStateDelta change;
        change.transportState = c.transport;
        change.positionMs = 2500;
        change.startedAt = givenStart;
        auto sent = acceptedEnvelope(3, change);
        sent.leaseExpiresAt = c.leaseEnd;
        // Each case moves the clock 1 s on, so every case's relay time differs from the previous
        // one.
        clock->advance(1s);
        agent->publishAccepted(sent);

        const auto relayed = relayedTo(*tolv);
        EXPECT_EQ(relayed.occurredAt, clock->now()) << c.name;
        // The wire carries whole seconds.
        EXPECT_EQ(relayed.leaseExpiresAt, onTheWire(clock->now() + c.expectedLease)) << c.name;
        EXPECT_EQ(relayed.showState.startedAt, c.expectStart ? std::optional{clock->now()} : std::nullopt) << c.name;
        EXPECT_EQ(relayed.showState.positionMs, 2500) << c.name;
        EXPECT_EQ(relayed.showState.transportState, c.transport) << c.name;
    }

    // A lease claimed from the start of time to its end does not overflow the distance.
    auto sent = acceptedEnvelope(4, transportChange(TransportState::playing));
    // Starting at `Time::min()` and ending at `Time::max()` is a span too large to subtract
    // naively. The result must still clamp to the 120 s upper bound, and the reversed span to the
    // 1 s floor.
    sent.occurredAt = Time::min();
    sent.leaseExpiresAt = Time::max();
    EXPECT_EQ(LANShowAgent::envelopeAnchoredToLocalClock(sent, noon).leaseExpiresAt, noon + 120s);
    sent.occurredAt = Time::max();
    sent.leaseExpiresAt = Time::min();
    EXPECT_EQ(LANShowAgent::envelopeAnchoredToLocalClock(sent, noon).leaseExpiresAt, noon + 1s);
}

TEST_F(RelayTest, TheSenderHearsItsAcknowledgementBeforeTheRelayedState) {
    const auto port = startAgent();
    auto sender = joined(port, "tolv");
    auto other = joined(port, "tolv");
    LanPeer pairedOnly{port};
    pairedOnly.hello(pairingCode);

    // What the application model does: reply first, then publish, both off the agent's strand.
    for (auto* peer : {sender.get(), &pairedOnly}) {
        // Records the count before sending, so the wait below is for this peer's own envelope and
        // indexes the matching record.
        const auto index = envelopes->size();
        peer->sendLine(stateLine(agentShowID, 4, "c-4"));
        ASSERT_TRUE(envelopes->waitForCount(index + 1));
        const auto received = envelopes->records()[index].entry;
        // Reply and publish both run on an outside thread, in that order, as the application does.
        std::thread{[&] {
            received.reply(true, 11);
            agent->publishAccepted(received.envelope);
        }}.join();

        // The acknowledgement must come first on the sending connection.
        EXPECT_EQ(peer->readMessage()["type"], "show.ack");
        // Only the tolv subscriber also gets the relayed state. The paired-only peer gets just its
        // acknowledgement.
        if (peer == sender.get()) {
            EXPECT_EQ(sender->readMessage()["type"], "show.state");
        }
        const auto relayed = other->readMessage();
        EXPECT_EQ(relayed["type"], "show.state");
        EXPECT_EQ(relayed["command_id"], "c-4");
        // The relayed time is the agent's noon, not a time the sender chose.
        EXPECT_EQ(relayed["occurred_at"], "2025-03-01T12:00:00Z");
    }
    EXPECT_TRUE(pairedOnly.staysSilent(100ms));
}

TEST_F(RelayTest, ALaterTolvSubscriberGetsTheCurrentStateRebasedWhileItsLeaseRuns) {
    const auto port = startAgent();
    // Its copy of each relayed state shows that the agent has taken the state's time, so the
    // clock may move on.
    auto observer = joined(port, "tolv");

    // Playing: the position advances by the whole milliseconds since the state was taken.
    agent->publishAccepted(acceptedEnvelope(5, songChange("s1", "g1", TransportState::playing, 1000)));
    relayedTo(*observer);
    // From 1000 ms plus 30.0007 s the position is 31000 ms, because the 700 µs are dropped as less
    // than a whole millisecond.
    clock->advance(30s + 700us);
    {
        auto late = joined(port, "tolv");
        const auto rebased = relayedTo(*late);
        EXPECT_EQ(rebased.showState.positionMs, 31000);
        EXPECT_EQ(rebased.showState.startedAt, onTheWire(clock->now()));
        EXPECT_EQ(rebased.occurredAt, onTheWire(clock->now()));
        // The 75 seconds of the lease began 30 seconds ago.
        EXPECT_EQ(rebased.leaseExpiresAt, noon + 75s);
        EXPECT_EQ(rebased.revision, 5);
        EXPECT_EQ(rebased.showState.setlistID, "s1");
    }

    // Paused: the held position, no start time, whatever the sender said.
    auto paused = acceptedEnvelope(6, transportChange(TransportState::paused, 4200));
    paused.showState.startedAt = noon;
    agent->publishAccepted(paused);
    relayedTo(*observer);
    clock->advance(10s);
    {
        auto late = joined(port, "tolv");
        const auto rebased = relayedTo(*late);
        EXPECT_EQ(rebased.showState.positionMs, 4200);
        EXPECT_EQ(rebased.showState.startedAt, std::nullopt);
    }

    // 0.4 seconds before the lease ends a subscriber is given one more second; after it, nothing.
    auto leased = acceptedEnvelope(7, transportChange(TransportState::playing));
    // The lease is 10 s on the sender's clock, which ends at `leaseEnd` on the agent's.
    leased.leaseExpiresAt = leased.occurredAt + 10s;
    agent->publishAccepted(leased);
    relayedTo(*observer);
    const Time leaseEnd = clock->now() + 10s;
    // 0.4 s of lease remain, below the 1 s minimum, so the late subscriber is given now + 1 s and
    // a position of 9600 ms.
    clock->advance(9600ms);
    {
        auto late = joined(port, "tolv");
        const auto rebased = relayedTo(*late);
        EXPECT_EQ(rebased.leaseExpiresAt, onTheWire(clock->now() + 1s));
        EXPECT_EQ(rebased.showState.positionMs, 9600);
    }
    // Advancing to exactly the lease end means the lease no longer runs, so a subscriber joining
    // now is sent nothing.
    clock->advance(leaseEnd - clock->now());
    auto tooLate = joined(port, "tolv");
    EXPECT_TRUE(tooLate->staysSilent(100ms));
}

// Builds a stored playing state relative to `now`: a lease 60 s ahead, the state taken 20 s ago
// and started 10 s ago at 2000 ms.
LiveShowState storedState(Time now) {
    LiveShowState state;
    state.revision = 3;
    state.sourceRevision = 5;
    state.sourceDeviceID = "tolv-1";
    state.masterEpoch = "epoch-1";
    state.leaseExpiresAt = now + 60s;
    state.lastCommandID = "c-5";
    state.occurredAt = now - 20s;
    state.authority = tolvAuthority();
    state.transportState = TransportState::playing;
    state.positionMs = 2000;
    state.startedAt = now - 10s;
    return state;
}

TEST_F(RelayTest, AnAgentServesAStoredStateWhoseLeaseStillRuns) {
    initialState = storedState(noon);
    const auto port = startAgent();
    clock->advance(1s);

    auto tolv = joined(port, "tolv");
    const auto line = tolv->readLine();
    ASSERT_TRUE(line);
    // With the clock 1 s on, the position is 2000 + 11000 = 13000 ms, counted from the start time
    // rather than from `occurredAt`. No selection serializes both ids as null.
    EXPECT_NE(line->find(
                  R"("show_state":{"setlist_id":null,"song_id":null,"transport_state":"playing","position_ms":13000,)"),
              std::string::npos)
        << *line;
    const auto served = decodeJson<ShowStateEnvelope>(*line);
    // The served revision is the stored source revision 5, not the stored revision 3, and the
    // command id is the last one stored.
    EXPECT_EQ(served.revision, 5);
    EXPECT_EQ(served.showID, agentShowID);
    EXPECT_EQ(served.sourceDeviceID, "tolv-1");
    EXPECT_EQ(served.masterEpoch, "epoch-1");
    EXPECT_EQ(served.commandID, "c-5");
    EXPECT_EQ(served.controlAuthority, tolvAuthority());
    EXPECT_EQ(served.occurredAt, clock->now());
    EXPECT_EQ(served.leaseExpiresAt, noon + 60s);
    EXPECT_EQ(served.showState.startedAt, clock->now());

    // With a selection both keys carry it.
    agent->stop();
    initialState->selectedSetlistID = "s1";
    initialState->selectedSongID = "g1";
    initialState->transportState = TransportState::paused;
    initialState->startedAt.reset();
    const auto from = statuses->size();
    agent = makeAgent();
    agent->start(0);
    const auto selectedPort = waitForReady(from);
    auto again = joined(selectedPort, "tolv");
    const auto selected = again->readLine();
    ASSERT_TRUE(selected);
    // A paused state keeps its 2000 ms and has no `started_at` key, so the object closes right
    // after `position_ms`.
    EXPECT_NE(selected->find(
                  R"("show_state":{"setlist_id":"s1","song_id":"g1","transport_state":"paused","position_ms":2000})"),
              std::string::npos)
        << *selected;
}

TEST_F(RelayTest, AStoredStateWithoutARunningMasterLeaseServesNothing) {
    struct Case {
        const char* name;
        std::function<void(LiveShowState&)> change;
    };
    // Every case breaks one condition of a running master lease. A lease ending exactly at noon
    // counts as ended, and a lease end an hour ahead is refused while the 60 s one is served.
    const std::vector<Case> cases = {
        {"no source revision", [](LiveShowState& s) { s.sourceRevision.reset(); }},
        {"no source device", [](LiveShowState& s) { s.sourceDeviceID.clear(); }},
        {"lease ended", [](LiveShowState& s) { s.leaseExpiresAt = noon - 1s; }},
        {"lease ends now", [](LiveShowState& s) { s.leaseExpiresAt = noon; }},
        // Written while the clock ran an hour ahead, and read once it was put right.
        {"lease end past the longest lease", [](LiveShowState& s) { s.leaseExpiresAt = noon + 1h + 5s; }},
        {"no lease", [](LiveShowState& s) { s.leaseExpiresAt.reset(); }},
    };
    for (const auto& c : cases) {
        initialState = storedState(noon);
        c.change(*initialState);
        // Stops the previous case's agent before replacing it.
        if (agent) agent->stop();
        const auto from = statuses->size();
        agent = makeAgent();
        agent->start(0);
        auto tolv = joined(waitForReady(from), "tolv");
        EXPECT_TRUE(tolv->staysSilent(100ms)) << c.name;
    }
}

TEST_F(RelayTest, AnEnvelopeForAnotherShowIsStillRelayed) {
    const auto port = startAgent();
    auto tolv = joined(port, "tolv");
    auto vask = joined(port, "vask");
    // A negative position and a show id other than the agent's own are passed on unchanged.
    auto foreign = acceptedEnvelope(9, songChange("s1", "g1", TransportState::playing, -5000));
    foreign.showID = 7;
    agent->publishAccepted(foreign);
    const auto relayed = relayedTo(*tolv);
    EXPECT_EQ(relayed.showID, 7);
    // The position is passed on as sent, even a negative one.
    EXPECT_EQ(relayed.showState.positionMs, -5000);
    // Vask peers get no transport event for another show's envelope.
    EXPECT_TRUE(vask->staysSilent(100ms));

    // A late subscriber never sees a negative position while playing.
    auto late = joined(port, "tolv");
    // With the clock unmoved, the rebased position is −5000 ms and is raised to 0 because the
    // state is playing.
    EXPECT_EQ(relayedTo(*late).showState.positionMs, 0);
}

} // namespace
} // namespace vorne::testing
