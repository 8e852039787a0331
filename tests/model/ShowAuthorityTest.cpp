/*
 * Tests the JSON wire types for live show state and the merge rule `LiveShowState::apply`.
 * Decoding is tolerant of unknown enum strings, nulls and extra keys but throws `DecodingError` on
 * wrong types, missing required keys and non-object input, and encoding writes keys in a fixed
 * order. The merge tests build minimal envelopes with `envelopeFrom` and apply them at chosen
 * receiving moments. Within a test, each step depends on the revision, epoch and lease that
 * earlier accepted envelopes left in the same state.
 */
#include "ModelFixtures.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vorne {
namespace {

using testing::at;
using testing::decodeText;
using testing::encodeText;
using testing::momentOf;

// Shared by the wire, envelope and first merge tests. Song selection mode "VORNE" in upper case
// decodes as `vorne`, while the transport mode "remote" is not a known mode and falls back to
// `unavailable`.
constexpr const char* authorityJson =
    R"({"state": "connected", "detail": "d", "song_selection": {"mode": "VORNE", "source": "s", "source_label": "S"},
        "transport": {"mode": "remote", "source": "", "source_label": ""}})";

TEST(ShowStateWireTypes, EnumerationsLowerCaseAndFallBack) {
    struct Case {
        const char* json;
        TransportState state;
    };
    // Matching ignores letter case but not surrounding space. " playing", with a leading space,
    // and an unknown word both become `unknown`.
    const Case cases[] = {{R"("PLAYING")", TransportState::playing},
                          {R"("Paused")", TransportState::paused},
                          {R"(" playing")", TransportState::unknown},
                          {R"("rolling")", TransportState::unknown}};
    for (const auto& c : cases) EXPECT_EQ(decodeText<TransportState>(c.json), c.state) << c.json;
    // A non-string value throws rather than falling back to `unknown`.
    EXPECT_THROW(decodeText<TransportState>("3"), DecodingError);

    const auto authority = decodeText<AgentControlAuthority>(authorityJson);
    EXPECT_EQ(authority.songSelection.mode, AuthorityMode::vorne);
    EXPECT_EQ(authority.transport.mode, AuthorityMode::unavailable);
    EXPECT_EQ(authority.state, IntegrationConnectionState::connected);
    EXPECT_EQ(decodeText<AgentControlAuthority>(encodeText(authority)), authority);
    // Encoding is compact, with no spaces, and keeps the key order state, detail, song_selection,
    // transport.
    EXPECT_EQ(encodeText(AgentControlAuthority::inactive),
              R"({"state":"unavailable","detail":"BRAVIK Gignet ei ole käynnissä.",)"
              R"("song_selection":{"mode":"unavailable","source":"","source_label":""},)"
              R"("transport":{"mode":"unavailable","source":"","source_label":""}})");
}

TEST(ShowStateWireTypes, DeltaKeepsNullSelectionsApartFromAbsentOnes) {
    // A null `setlist_id` sets `hasSetlistID` with an empty value, which is a request to clear. An
    // absent key leaves `hasSetlistID` false.
    const auto cleared = decodeText<ShowStateDelta>(R"({"setlist_id": null})");
    EXPECT_TRUE(cleared.hasSetlistID);
    EXPECT_FALSE(cleared.setlistID);
    EXPECT_FALSE(cleared.hasSongID);
    EXPECT_EQ(encodeText(cleared), R"({"setlist_id":null})");
    EXPECT_EQ(encodeText(decodeText<ShowStateDelta>("{}")), "{}");

    // A value set without its has-flag is not written, so the flag alone decides whether a key is
    // sent.
    ShowStateDelta stray;
    stray.songID = "s1";
    EXPECT_EQ(encodeText(stray), "{}");

    const auto full = decodeText<ShowStateDelta>(
        R"({"stage_settings": {"softwareClickEnabled": true, "softwareClickPattern": "p", "softwareClickSound": "s",
            "softwareClickStageFlashEnabled": false, "clickAccentPattern": "a", "trackGains": {"bass": 0.5}},
            "started_at": "2026-01-01T00:00:00Z", "position_ms": 1200, "transport_state": "playing",
            "song_id": "s1", "setlist_id": "A", "transport": null})");
    // The output order is fixed regardless of input order, and the unknown `"transport": null` key
    // is dropped.
    EXPECT_EQ(encodeText(full),
              R"({"setlist_id":"A","song_id":"s1","transport_state":"playing","position_ms":1200,)"
              R"("started_at":"2026-01-01T00:00:00Z","stage_settings":{"softwareClickEnabled":true,)"
              R"("softwareClickPattern":"p","softwareClickSound":"s","softwareClickStageFlashEnabled":false,)"
              R"("clickAccentPattern":"a","trackGains":{"bass":0.5}}})");
    EXPECT_EQ(decodeText<ShowStateDelta>(encodeText(full)), full);

    // Null `transport_state` and `position_ms` read as absent instead of throwing.
    EXPECT_FALSE(decodeText<ShowStateDelta>(R"({"transport_state": null, "position_ms": null})").transportState);
    // Wrong value types, an incomplete `stage_settings` object and a top-level array all throw.
    for (const char* bad : {R"({"setlist_id": 5})", R"({"transport_state": 1})", R"({"position_ms": "5"})",
                            R"({"stage_settings": {"softwareClickEnabled": true}})", "[]"}) {
        EXPECT_THROW(decodeText<ShowStateDelta>(bad), DecodingError) << bad;
    }
    // An empty `trackGains` map is accepted.
    EXPECT_EQ(decodeText<StageSettings>(R"({"softwareClickEnabled": true, "softwareClickPattern": "p",
        "softwareClickSound": "s", "softwareClickStageFlashEnabled": false, "clickAccentPattern": "a",
        "trackGains": {}})")
                  .trackGains.size(),
              0u);
}

TEST(ShowStateWireTypes, EnvelopeKeyOrderAndRequiredKeys) {
    const std::string minimal = std::string(R"({"type": "show.state", "revision": 4, "source_device_id": "dev",
        "occurred_at": "2026-01-01T10:00:00+02:00", "control_authority": )") +
                                authorityJson + R"(, "show_state": {}})";
    const auto envelope = decodeText<ShowStateEnvelope>(minimal);
    // The optional fields `show_id`, `master_epoch`, `lease_expires_at` and `command_id` stay
    // empty when absent, and they are not written.
    EXPECT_FALSE(envelope.showID || envelope.masterEpoch || envelope.leaseExpiresAt || envelope.commandID);
    const auto written = encodeText(envelope);
    EXPECT_EQ(written.find("show_id"), std::string::npos);
    EXPECT_EQ(written.find("master_epoch"), std::string::npos);
    // `occurred_at` is normalized to UTC: 10:00+02:00 is written as 08:00Z.
    EXPECT_NE(written.find(R"("occurred_at":"2026-01-01T08:00:00Z")"), std::string::npos);

    auto full = envelope;
    full.showID = 7;
    full.masterEpoch = "e";
    full.leaseExpiresAt = envelope.occurredAt + std::chrono::seconds{30};
    full.commandID = "c";
    EXPECT_EQ(
        testing::keysOf(toJson(full)),
        (std::vector<std::string>{"type", "revision", "show_id", "source_device_id", "occurred_at", "master_epoch",
                                  "lease_expires_at", "command_id", "control_authority", "show_state"}));
    EXPECT_EQ(decodeText<ShowStateEnvelope>(encodeText(full)), full);

    // A required key nested inside `control_authority` is enforced as well as the top-level keys
    // checked below.
    auto withoutDetail = parseJson(minimal);
    withoutDetail["control_authority"].erase("detail");
    EXPECT_THROW(JsonReader{withoutDetail}.as<ShowStateEnvelope>(), DecodingError);
    for (const char* key : {"type", "revision", "source_device_id", "occurred_at", "control_authority", "show_state"}) {
        auto missing = parseJson(minimal);
        missing.erase(key);
        EXPECT_THROW(JsonReader{missing}.as<ShowStateEnvelope>(), DecodingError) << key;
    }
}

TEST(LiveShowState, DecodesTolerantlyAndWritesPresentKeys) {
    // An empty object, nulls and unknown keys all decode to `LiveShowState::initial`.
    EXPECT_EQ(decodeText<LiveShowState>("{}"), LiveShowState::initial);
    EXPECT_EQ(decodeText<LiveShowState>(R"({"revision": null, "authority": null, "other": 1})"),
              LiveShowState::initial);
    // A negative position is clamped: -5 becomes 0.
    EXPECT_EQ(decodeText<LiveShowState>(R"({"positionMs": -5})").positionMs, 0);
    EXPECT_EQ(decodeText<LiveShowState>(R"({"transportState": "spinning"})").transportState, TransportState::unknown);
    // Tolerance stops at type errors. A string revision, an incomplete authority and an
    // unparseable time all throw.
    for (const char* bad : {R"({"revision": "1"})", R"({"authority": {"state": "connected"}})",
                            R"({"leaseExpiresAt": "tomorrow"})", "[]"}) {
        EXPECT_THROW(decodeText<LiveShowState>(bad), DecodingError) << bad;
    }
    // The initial state writes only the five always-present keys. Every optional key is omitted.
    EXPECT_EQ(encodeText(LiveShowState::initial), std::string(R"({"revision":0,"sourceDeviceID":"","authority":)") +
                                                      encodeText(AgentControlAuthority::inactive) +
                                                      R"(,"transportState":"unknown","positionMs":0})");

    LiveShowState state;
    state.revision = 3;
    state.sourceRevision = 9;
    state.sourceDeviceID = "dev";
    state.masterEpoch = "e";
    state.leaseExpiresAt = at(1000);
    state.lastCommandID = "c";
    state.occurredAt = at(900);
    state.selectedSetlistID = "A";
    state.selectedSongID = "s1";
    state.transportState = TransportState::playing;
    state.positionMs = 12;
    state.startedAt = at(950);
    state.stageSettings = StageSettings{true, "p", "s", true, "a", {{"x", 1.25}}};
    EXPECT_EQ(
        testing::keysOf(toJson(state)),
        (std::vector<std::string>{"revision", "sourceRevision", "sourceDeviceID", "masterEpoch", "leaseExpiresAt",
                                  "lastCommandID", "occurredAt", "authority", "selectedSetlistID", "selectedSongID",
                                  "transportState", "positionMs", "startedAt", "stageSettings"}));
    // Reading does not depend on key order, so sorted pretty output decodes back to the same
    // state.
    EXPECT_EQ(decodeText<LiveShowState>(writeSortedPretty(toJson(state))), state);

    const ShowJournalEntry entry{Uuid::random(), at(5), "show.state", 4, "dev", "Kappale valittu"};
    EXPECT_EQ(decodeText<ShowJournalEntry>(encodeText(entry)), entry);
}

// Builds an envelope with only type, revision, sender and send time set. Epoch, lease, command and
// show state are left at their defaults, so `apply` must supply the epoch and lease itself.
ShowStateEnvelope envelopeFrom(std::string device, std::int64_t revision, Time sentAt = at(0)) {
    ShowStateEnvelope e;
    e.type = "show.state";
    e.revision = revision;
    e.sourceDeviceID = std::move(device);
    e.occurredAt = sentAt;
    return e;
}

TEST(MergeRule, FirstEnvelopeMakesItsSenderTheMaster) {
    LiveShowState state;
    const Time now = at(10000);
    auto envelope = envelopeFrom("tolv-1", 1);
    envelope.controlAuthority = decodeText<AgentControlAuthority>(authorityJson);
    // With no epoch in the envelope, the epoch becomes "legacy:" plus the sender. The lease runs
    // 75 s from the receiving moment, and `occurredAt` records that moment rather than the
    // sender's time.
    ASSERT_TRUE(state.apply(envelope, momentOf(now)));
    EXPECT_EQ(state.revision, 1);
    EXPECT_EQ(state.sourceRevision, 1);
    EXPECT_EQ(state.masterEpoch, "legacy:tolv-1");
    EXPECT_EQ(state.leaseExpiresAt, now + std::chrono::seconds{75});
    EXPECT_EQ(state.occurredAt, now);
    EXPECT_EQ(state.authority, envelope.controlAuthority);

    const auto before = state;
    // A repeated revision is refused and leaves the state untouched. Only a higher revision is
    // accepted.
    EXPECT_FALSE(state.apply(envelope, momentOf(now + std::chrono::seconds{1})));
    EXPECT_EQ(state, before);
    envelope.revision = 2;
    EXPECT_TRUE(state.apply(envelope, momentOf(now + std::chrono::seconds{1})));
    EXPECT_EQ(state.revision, 2);
}

TEST(MergeRule, RefusesMalformedEnvelopesAndBadLeases) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        std::function<void(ShowStateEnvelope&)> change;
        bool accepted;
    };
    // Lease lengths are measured from the envelope's own `occurredAt`. Up to 120 s is accepted,
    // 120.5 s is refused, and a lease at or before sending is refused. The type string is
    // case-sensitive, and revision 0 is refused.
    const Case cases[] = {
        {"revision 0", [](auto& e) { e.revision = 0; }, false},
        {"type case", [](auto& e) { e.type = "Show.State"; }, false},
        {"lease 120 s", [](auto& e) { e.leaseExpiresAt = e.occurredAt + std::chrono::seconds{120}; }, true},
        {"lease 120.5 s", [](auto& e) { e.leaseExpiresAt = e.occurredAt + milliseconds{120500}; }, false},
        {"lease 0 s", [](auto& e) { e.leaseExpiresAt = e.occurredAt; }, false},
        {"lease before sending", [](auto& e) { e.leaseExpiresAt = e.occurredAt - std::chrono::seconds{5}; }, false},
        {"sender clock far off",
         [](auto& e) {
             // The sender's clock may be far from the receiver's, as long as its lease is valid
             // relative to its own send time.
             e.occurredAt = at(-60000000000);
             e.leaseExpiresAt = e.occurredAt + std::chrono::seconds{30};
         },
         true},
        {"times at the extremes",
         [](auto& e) {
             // The full range of microsecond times is refused without trapping when the lease span
             // is computed.
             e.occurredAt = Time{std::chrono::microseconds::min()};
             e.leaseExpiresAt = Time{std::chrono::microseconds::max()};
         },
         false},
    };
    for (const auto& c : cases) {
        LiveShowState state;
        auto envelope = envelopeFrom("dev", 1, at(500));
        c.change(envelope);
        EXPECT_EQ(state.apply(envelope, momentOf(at(100))), c.accepted) << c.name;
        if (!c.accepted) {
            // A refused envelope leaves the state exactly as it was.
            EXPECT_EQ(state, LiveShowState::initial) << c.name;
        }
    }
}

TEST(MergeRule, LeaseGuardsTheMasterAndEpochs) {
    const Time start = at(1000);
    LiveShowState state;
    auto master = envelopeFrom("A", 5);
    // Surrounding whitespace is trimmed from the epoch before it is stored or compared.
    master.masterEpoch = "  epoch-1\n";
    ASSERT_TRUE(state.apply(master, momentOf(start)));
    EXPECT_EQ(state.masterEpoch, "epoch-1");

    const Time during = start + std::chrono::seconds{30};
    auto other = envelopeFrom("B", 100);
    // While the lease holds, another device is refused even with a much higher revision, and the
    // master is refused if it changes its epoch.
    EXPECT_FALSE(state.apply(other, momentOf(during)));
    auto newEpoch = envelopeFrom("A", 6);
    newEpoch.masterEpoch = "epoch-2";
    EXPECT_FALSE(state.apply(newEpoch, momentOf(during)));
    auto sameTrimmed = envelopeFrom("A", 6);
    sameTrimmed.masterEpoch = "epoch-1";
    // This is the third accepted envelope, so its lease now ends 75 s after `during`.
    EXPECT_TRUE(state.apply(sameTrimmed, momentOf(during))); // renews the lease from `during`

    // At 76 s after renewal the 75 s lease has lapsed.
    const Time lapsed = during + std::chrono::seconds{76};
    auto stale = envelopeFrom("A", 6);
    stale.masterEpoch = "epoch-1";
    // Even after the lease lapses, the master's own revision 6 is refused because it is not higher
    // than the last one.
    EXPECT_FALSE(state.apply(stale, momentOf(lapsed))); // the old master keeps its order
    auto blankEpoch = envelopeFrom("B", 1);
    blankEpoch.masterEpoch = " \t ";
    // Once the lease has lapsed, a new sender takes over even with revision 1. A whitespace-only
    // epoch counts as none, giving "legacy:B".
    EXPECT_TRUE(state.apply(blankEpoch, momentOf(lapsed)));
    EXPECT_EQ(state.masterEpoch, "legacy:B");
    EXPECT_EQ(state.sourceRevision, 1);
    // `revision` counts accepted envelopes locally (three so far), while `sourceRevision` mirrors
    // the sender's own number.
    EXPECT_EQ(state.revision, 3);

    // The lease is active only while its end lies strictly after now.
    const Time end = *state.leaseExpiresAt;
    auto takeover = envelopeFrom("C", 1);
    EXPECT_FALSE(state.apply(takeover, momentOf(end - std::chrono::microseconds{1})));
    // One microsecond before `end` the lease still holds. At `end` exactly it has expired.
    EXPECT_TRUE(state.apply(takeover, momentOf(end)));
}

TEST(MergeRule, TransportPositionSelectionAndCommand) {
    const Time now = at(2000);
    LiveShowState playing;
    playing.positionMs = 4000;
    playing.selectedSetlistID = "A";
    playing.selectedSongID = "s1";
    playing.lastCommandID = "old";

    struct Case {
        const char* name;
        std::function<void(ShowStateDelta&)> delta;
        TransportState transport;
        std::int64_t position;
        bool startedNow;
    };
    // Starting from position 4000, the cases behave as follows. `stopped` with no position resets
    // to 0, and `paused` keeps 4000. `playing` with 10 takes 10 and stamps `startedAt` with now. A
    // negative position clamps to 0. A position with no transport state is ignored, and transport
    // stays at its default.
    const Case cases[] = {
        {"stopped without position", [](auto& d) { d.transportState = TransportState::stopped; },
         TransportState::stopped, 0, false},
        {"paused keeps position", [](auto& d) { d.transportState = TransportState::paused; }, TransportState::paused,
         4000, false},
        {"playing sets start",
         [](auto& d) {
             d.transportState = TransportState::playing;
             d.positionMs = 10;
         },
         TransportState::playing, 10, true},
        {"negative position",
         [](auto& d) {
             d.transportState = TransportState::armed;
             d.positionMs = -3;
         },
         TransportState::armed, 0, false},
        {"position alone", [](auto& d) { d.positionMs = 99; }, TransportState::unknown, 4000, false},
    };
    for (const auto& c : cases) {
        auto state = playing;
        auto envelope = envelopeFrom("dev", 1);
        c.delta(envelope.showState);
        ASSERT_TRUE(state.apply(envelope, momentOf(now))) << c.name;
        EXPECT_EQ(state.transportState, c.transport) << c.name;
        EXPECT_EQ(state.positionMs, c.position) << c.name;
        EXPECT_EQ(state.startedAt == now, c.startedNow) << c.name;
        // An envelope without a command ID clears `lastCommandID`, and a setlist without its
        // has-flag stays selected.
        EXPECT_FALSE(state.lastCommandID) << c.name;
        EXPECT_EQ(state.selectedSetlistID, "A") << c.name;
    }

    auto state = playing;
    auto clear = envelopeFrom("dev", 1);
    // The has-flag with no value clears only the setlist, leaving the song. A carried command ID
    // and stage settings replace the stored ones.
    clear.showState.hasSetlistID = true;
    clear.commandID = "cmd";
    clear.showState.stageSettings = StageSettings{};
    ASSERT_TRUE(state.apply(clear, momentOf(now)));
    EXPECT_FALSE(state.selectedSetlistID);
    EXPECT_EQ(state.selectedSongID, "s1");
    EXPECT_EQ(state.lastCommandID, "cmd");
    EXPECT_EQ(state.stageSettings, StageSettings{});
}

TEST(MergeRule, ExtremeValuesNeverTrap) {
    LiveShowState top;
    top.revision = std::numeric_limits<std::int64_t>::max();
    auto envelope = envelopeFrom("dev", std::numeric_limits<std::int64_t>::max());
    // Equal maximum revisions are refused by comparison, not by overflowing an increment.
    EXPECT_FALSE(top.apply(envelope, momentOf(at(0))));
    EXPECT_EQ(top.revision, std::numeric_limits<std::int64_t>::max());

    LiveShowState fresh;
    // A receiving moment at the top of the time range is refused without trapping, because a 75 s
    // lease cannot be added to it.
    EXPECT_FALSE(fresh.apply(envelopeFrom("dev", 1), momentOf(Time{std::chrono::microseconds::max()})));
    EXPECT_TRUE(fresh.apply(envelopeFrom("dev", std::numeric_limits<std::int64_t>::max()),
                            momentOf(Time{std::chrono::microseconds::min()})));
    // After a maximum revision is accepted, the same revision again is refused.
    EXPECT_FALSE(fresh.apply(envelopeFrom("dev", std::numeric_limits<std::int64_t>::max()),
                             momentOf(Time{std::chrono::microseconds::min()})));
}

} // namespace
} // namespace vorne
