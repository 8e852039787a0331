/*
 * Merges `show.state` envelopes from the current master device into a `LiveShowState`, and
 * converts every show type to and from JSON. `apply` runs its checks in a fixed order before
 * changing anything: envelope type and revision, local counter room, master epoch, claimed lease,
 * then master identity and revision order. Only after all of them pass does it write the state. It
 * records the lease end and the play start on the boot clock in `boot`. `leaseEnd` and `started`
 * prefer those anchors and fall back to the stored wall-clock times for a state read from disk.
 * The enums map to text by their position in two fixed arrays.
 */
#include "model/ShowAuthority.hpp"

#include "support/Text.hpp"

#include <array>
#include <limits>

namespace vorne {

namespace {

// Each text sits at its enum value's position, because `rawValue` and `fromLowercased` index by
// that position; a new enumerator needs its text at the same place.
constexpr std::array<std::string_view, 5> transportTexts{"unknown", "stopped", "armed", "playing", "paused"};
constexpr std::array<std::string_view, 4> modeTexts{"external", "vorne", "manual", "unavailable"};

template <class Enum, std::size_t N>
Enum fromLowercased(const std::array<std::string_view, N>& texts, std::string_view text, Enum fallback) {
    // The texts are all lowercase, so the input is lowered before matching: "Playing" becomes
    // "playing", found at index 3, giving `TransportState::playing`.
    const auto lower = lowercased(text);
    for (std::size_t i = 0; i < N; ++i) {
        if (texts[i] == lower) return static_cast<Enum>(i);
    }
    return fallback;
}

// A sender that gives no epoch, or only blanks, gets one fixed epoch per device: device "ipad-1"
// becomes "legacy:ipad-1". Its envelopes therefore still count as the same master.
std::string masterEpochOf(const ShowStateEnvelope& envelope) {
    const auto trimmed = envelope.masterEpoch ? trimmedWhitespace(*envelope.masterEpoch) : std::string{};
    return trimmed.empty() ? "legacy:" + envelope.sourceDeviceID : trimmed;
}

// The lease the sender claims, from the difference of its own two clocks; nothing when it is not
// longer than zero and at most the longest lease.
std::optional<std::chrono::microseconds> claimedLease(const ShowStateEnvelope& envelope) {
    // With no end given, the lease is `defaultLeaseLength` (75 s).
    if (!envelope.leaseExpiresAt) return defaultLeaseLength;
    long long difference = 0;
    // Overflow in the subtraction refuses the envelope. The count is taken as microseconds. For
    // example, an end 30 s after `occurredAt` gives 30 000 000, which is accepted; 130 s exceeds
    // `longestLease` and is refused; an end equal to `occurredAt` gives 0 and is refused.
    if (__builtin_sub_overflow(envelope.leaseExpiresAt->time_since_epoch().count(),
                               envelope.occurredAt.time_since_epoch().count(), &difference)) {
        return std::nullopt;
    }
    const std::chrono::microseconds lease{difference};
    if (lease <= lease.zero() || lease > longestLease) return std::nullopt;
    return lease;
}

// An empty source device means no master has been seen yet, so the check is against the local
// counter. For the same master, the envelope must be newer than the last revision taken from it:
// with `sourceRevision` 7, a repeat of 7 is refused and 8 passes.
bool revisionInOrder(const LiveShowState& state, const ShowStateEnvelope& envelope, bool sameMaster) {
    if (state.sourceDeviceID.empty()) return envelope.revision > state.revision;
    if (sameMaster) return envelope.revision > state.sourceRevision.value_or(state.revision);
    // `apply` reaches this line only when no lease is active, so any new master's first revision
    // is taken.
    return true; // a new master after the lease ran out starts its own count
}

// Position comes from the delta if present; otherwise `stopped` rewinds it to 0 and any other
// state keeps it. At 5000 ms, "stopped" with no position gives 0, while "paused" keeps 5000.
// Negative values become 0.
void applyTransport(LiveShowState& state, const ShowStateDelta& delta, Moment now) {
    if (!delta.transportState) return;
    const auto transport = *delta.transportState;
    state.transportState = transport;
    std::int64_t position = state.positionMs;
    if (delta.positionMs) {
        position = *delta.positionMs;
    } else if (transport == TransportState::stopped) {
        position = 0;
    }
    state.positionMs = position < 0 ? 0 : position;
    const bool playing = transport == TransportState::playing;
    // Only `playing` sets a start, taken from the moment of applying on both clocks; every other
    // state clears it.
    state.startedAt = playing ? std::optional<Time>{now.wall} : std::nullopt;
    state.boot.started = playing ? std::optional<BootTime>{now.boot} : std::nullopt;
}

} // namespace

std::string_view rawValue(TransportState state) { return transportTexts[static_cast<std::size_t>(state)]; }
TransportState transportStateFromText(std::string_view text) {
    // Text that matches no state decodes to `unknown` rather than failing.
    return fromLowercased(transportTexts, text, TransportState::unknown);
}
std::string_view rawValue(AuthorityMode mode) { return modeTexts[static_cast<std::size_t>(mode)]; }
AuthorityMode authorityModeFromText(std::string_view text) {
    // Text that matches no mode decodes to `unavailable`.
    return fromLowercased(modeTexts, text, AuthorityMode::unavailable);
}

// Both the song selection and the transport authority are `unavailable` with empty source and
// label, and the connection state is `unavailable`.
const AgentControlAuthority AgentControlAuthority::inactive{
    IntegrationConnectionState::unavailable,
    "BRAVIK Gignet ei ole käynnissä.",
    ControlAuthority{AuthorityMode::unavailable, "", ""},
    ControlAuthority{AuthorityMode::unavailable, "", ""},
};

// Revision 0 with no source device, so the first valid envelope is checked only against the local
// counter.
const LiveShowState LiveShowState::initial{};

std::optional<BootTime> LiveShowState::leaseEnd(Moment now) const {
    // The boot anchor wins when this process set one; it is unaffected by later wall-clock
    // changes.
    if (boot.leaseEnd) return boot.leaseEnd;
    if (!leaseExpiresAt) return std::nullopt;
    // Returning `now.boot` makes the lease end exactly now, which `leaseActive`'s strict
    // comparison treats as over. With now at 12:00:00 wall time, an end of 12:05:00 lies past
    // 12:02:00 and counts as ended.
    if (*leaseExpiresAt > addSaturating(now.wall, longestLease)) return now.boot;
    return bootTimeOf(*leaseExpiresAt, now);
}

bool LiveShowState::leaseActive(Moment now) const {
    const auto end = leaseEnd(now);
    // A lease ending exactly at `now.boot` is no longer active.
    return end && *end > now.boot;
}

std::optional<BootTime> LiveShowState::started(Moment now) const {
    // The boot anchor from `applyTransport` wins; otherwise the wall-clock `startedAt` of a state
    // read from disk is converted.
    if (boot.started) return boot.started;
    if (!startedAt) return std::nullopt;
    return bootTimeOf(*startedAt, now);
}

bool LiveShowState::apply(const ShowStateEnvelope& envelope, Moment now) {
    // Envelopes of another type, and revisions below 1, change nothing.
    if (envelope.type != "show.state" || envelope.revision < 1) return false;
    // The local counter must never go down or wrap; a state at the top accepts nothing more.
    if (revision == std::numeric_limits<std::int64_t>::max()) return false;

    const auto epoch = masterEpochOf(envelope);
    const auto lease = claimedLease(envelope);
    if (!lease) return false;
    // Only the lease's length is used, counted from local now, so a sender whose clock is off does
    // not shift the end.
    const Time newLeaseEnd = addSaturating(now.wall, *lease);

    // A device that comes back with a new epoch counts as a different master, and must wait until
    // the old lease has run out.
    const bool sameMaster = sourceDeviceID == envelope.sourceDeviceID && masterEpoch && *masterEpoch == epoch;
    // While a lease runs, only its holder can change the state.
    if (leaseActive(now) && !sameMaster) return false;
    if (!revisionInOrder(*this, envelope, sameMaster)) return false;
    // The new end must lie after now on the wall clock, or the envelope is refused.
    if (!(newLeaseEnd > now.wall)) return false;

    // `revision` counts accepted envelopes locally; the sender's own number goes to
    // `sourceRevision` for the ordering check.
    revision += 1;
    sourceRevision = envelope.revision;
    sourceDeviceID = envelope.sourceDeviceID;
    masterEpoch = epoch;
    leaseExpiresAt = newLeaseEnd;
    boot.leaseEnd = addSaturating(now.boot, *lease);
    occurredAt = now.wall;
    // The authority is replaced whole on every accepted envelope.
    authority = envelope.controlAuthority;
    const auto& delta = envelope.showState;
    // A present key holding null sets the selection to none; an absent key keeps the current one.
    if (delta.hasSetlistID) selectedSetlistID = delta.setlistID;
    if (delta.hasSongID) selectedSongID = delta.songID;
    applyTransport(*this, delta, now);
    // Replaced even when the envelope carries no command ID, which leaves none.
    lastCommandID = envelope.commandID;
    // Stage settings change only when the delta carries them.
    if (delta.stageSettings) stageSettings = delta.stageSettings;
    return true;
}

TransportState JsonCoding<TransportState>::decode(const JsonReader& r) { return transportStateFromText(r.asString()); }
OrderedJson JsonCoding<TransportState>::encode(TransportState v) { return std::string{rawValue(v)}; }

AuthorityMode JsonCoding<AuthorityMode>::decode(const JsonReader& r) { return authorityModeFromText(r.asString()); }
OrderedJson JsonCoding<AuthorityMode>::encode(AuthorityMode v) { return std::string{rawValue(v)}; }

ControlAuthority JsonCoding<ControlAuthority>::decode(const JsonReader& r) {
    // The mode goes through `JsonCoding<AuthorityMode>`, so unknown mode text becomes
    // `unavailable`.
    return {r.get<AuthorityMode>("mode"), r.get<std::string>("source"), r.get<std::string>("source_label")};
}
OrderedJson JsonCoding<ControlAuthority>::encode(const ControlAuthority& v) {
    OrderedJson out;
    out["mode"] = toJson(v.mode);
    out["source"] = v.source;
    out["source_label"] = v.sourceLabel;
    return out;
}

AgentControlAuthority JsonCoding<AgentControlAuthority>::decode(const JsonReader& r) {
    return {r.get<IntegrationConnectionState>("state"), r.get<std::string>("detail"),
            r.get<ControlAuthority>("song_selection"), r.get<ControlAuthority>("transport")};
}
OrderedJson JsonCoding<AgentControlAuthority>::encode(const AgentControlAuthority& v) {
    OrderedJson out;
    out["state"] = toJson(v.state);
    out["detail"] = v.detail;
    out["song_selection"] = toJson(v.songSelection);
    out["transport"] = toJson(v.transport);
    return out;
}

StageSettings JsonCoding<StageSettings>::decode(const JsonReader& r) {
    StageSettings s;
    s.softwareClickEnabled = r.get<bool>("softwareClickEnabled");
    s.softwareClickPattern = r.get<std::string>("softwareClickPattern");
    s.softwareClickSound = r.get<std::string>("softwareClickSound");
    s.softwareClickStageFlashEnabled = r.get<bool>("softwareClickStageFlashEnabled");
    s.clickAccentPattern = r.get<std::string>("clickAccentPattern");
    s.trackGains = r.get<std::map<std::string, double>>("trackGains");
    return s;
}
OrderedJson JsonCoding<StageSettings>::encode(const StageSettings& v) {
    OrderedJson out;
    out["softwareClickEnabled"] = v.softwareClickEnabled;
    out["softwareClickPattern"] = v.softwareClickPattern;
    out["softwareClickSound"] = v.softwareClickSound;
    out["softwareClickStageFlashEnabled"] = v.softwareClickStageFlashEnabled;
    out["clickAccentPattern"] = v.clickAccentPattern;
    out["trackGains"] = toJson(v.trackGains);
    return out;
}

ShowStateDelta JsonCoding<ShowStateDelta>::decode(const JsonReader& r) {
    ShowStateDelta d;
    // `contains` sees a key even when it holds null. `{"song_id": null}` therefore yields
    // `hasSongID` true with no `songID`, which `apply` treats as clearing the song.
    d.hasSetlistID = r.contains("setlist_id");
    d.hasSongID = r.contains("song_id");
    d.setlistID = r.getIfPresent<std::string>("setlist_id");
    d.songID = r.getIfPresent<std::string>("song_id");
    d.transportState = r.getIfPresent<TransportState>("transport_state");
    d.positionMs = r.getIfPresent<std::int64_t>("position_ms");
    d.startedAt = r.getIfPresent<Time>("started_at");
    d.stageSettings = r.getIfPresent<StageSettings>("stage_settings");
    return d;
}
OrderedJson JsonCoding<ShowStateDelta>::encode(const ShowStateDelta& v) {
    auto out = OrderedJson::object();
    const auto optionalText = [](const std::optional<std::string>& text) -> OrderedJson {
        return text ? OrderedJson(*text) : OrderedJson(nullptr);
    };
    // A present-but-empty selection is written as null, so encoding and decoding keep "clear"
    // distinct from "unchanged".
    if (v.hasSetlistID) out["setlist_id"] = optionalText(v.setlistID);
    if (v.hasSongID) out["song_id"] = optionalText(v.songID);
    if (v.transportState) out["transport_state"] = toJson(*v.transportState);
    if (v.positionMs) out["position_ms"] = *v.positionMs;
    if (v.startedAt) out["started_at"] = toJson(*v.startedAt);
    if (v.stageSettings) out["stage_settings"] = toJson(*v.stageSettings);
    return out;
}

// Wire keys are snake_case; `get` fields are required and `getIfPresent` fields optional.
ShowStateEnvelope JsonCoding<ShowStateEnvelope>::decode(const JsonReader& r) {
    ShowStateEnvelope e;
    e.type = r.get<std::string>("type");
    e.showID = r.getIfPresent<std::int64_t>("show_id");
    e.revision = r.get<std::int64_t>("revision");
    e.sourceDeviceID = r.get<std::string>("source_device_id");
    e.occurredAt = r.get<Time>("occurred_at");
    e.masterEpoch = r.getIfPresent<std::string>("master_epoch");
    e.leaseExpiresAt = r.getIfPresent<Time>("lease_expires_at");
    e.commandID = r.getIfPresent<std::string>("command_id");
    e.controlAuthority = r.get<AgentControlAuthority>("control_authority");
    e.showState = r.get<ShowStateDelta>("show_state");
    return e;
}
OrderedJson JsonCoding<ShowStateEnvelope>::encode(const ShowStateEnvelope& v) {
    OrderedJson out;
    out["type"] = v.type;
    out["revision"] = v.revision;
    // Absent optionals are left out rather than written as null.
    if (v.showID) out["show_id"] = *v.showID;
    out["source_device_id"] = v.sourceDeviceID;
    out["occurred_at"] = toJson(v.occurredAt);
    if (v.masterEpoch) out["master_epoch"] = *v.masterEpoch;
    if (v.leaseExpiresAt) out["lease_expires_at"] = toJson(*v.leaseExpiresAt);
    if (v.commandID) out["command_id"] = *v.commandID;
    out["control_authority"] = toJson(v.controlAuthority);
    out["show_state"] = toJson(v.showState);
    return out;
}

// The stored form uses camelCase keys. Each key is optional and falls back to the defaults of
// `LiveShowState::initial`, so a partial file still loads. `boot` is not stored, so lease and
// start fall back to the wall-clock times.
LiveShowState JsonCoding<LiveShowState>::decode(const JsonReader& r) {
    r.expectObject();
    LiveShowState s;
    s.revision = r.getOr<std::int64_t>("revision", 0);
    s.sourceRevision = r.getIfPresent<std::int64_t>("sourceRevision");
    s.sourceDeviceID = r.getOr<std::string>("sourceDeviceID", "");
    s.masterEpoch = r.getIfPresent<std::string>("masterEpoch");
    s.leaseExpiresAt = r.getIfPresent<Time>("leaseExpiresAt");
    s.lastCommandID = r.getIfPresent<std::string>("lastCommandID");
    s.occurredAt = r.getIfPresent<Time>("occurredAt");
    s.authority = r.getOr<AgentControlAuthority>("authority", AgentControlAuthority::inactive);
    s.selectedSetlistID = r.getIfPresent<std::string>("selectedSetlistID");
    s.selectedSongID = r.getIfPresent<std::string>("selectedSongID");
    s.transportState = r.getOr<TransportState>("transportState", TransportState::unknown);
    // A stored negative position such as -250 becomes 0.
    s.positionMs = std::max<std::int64_t>(0, r.getOr<std::int64_t>("positionMs", 0));
    s.startedAt = r.getIfPresent<Time>("startedAt");
    s.stageSettings = r.getIfPresent<StageSettings>("stageSettings");
    return s;
}
// The boot anchors are not written.
OrderedJson JsonCoding<LiveShowState>::encode(const LiveShowState& v) {
    OrderedJson out;
    out["revision"] = v.revision;
    if (v.sourceRevision) out["sourceRevision"] = *v.sourceRevision;
    out["sourceDeviceID"] = v.sourceDeviceID;
    if (v.masterEpoch) out["masterEpoch"] = *v.masterEpoch;
    if (v.leaseExpiresAt) out["leaseExpiresAt"] = toJson(*v.leaseExpiresAt);
    if (v.lastCommandID) out["lastCommandID"] = *v.lastCommandID;
    if (v.occurredAt) out["occurredAt"] = toJson(*v.occurredAt);
    out["authority"] = toJson(v.authority);
    if (v.selectedSetlistID) out["selectedSetlistID"] = *v.selectedSetlistID;
    if (v.selectedSongID) out["selectedSongID"] = *v.selectedSongID;
    out["transportState"] = toJson(v.transportState);
    out["positionMs"] = v.positionMs;
    if (v.startedAt) out["startedAt"] = toJson(*v.startedAt);
    if (v.stageSettings) out["stageSettings"] = toJson(*v.stageSettings);
    return out;
}

ShowJournalEntry JsonCoding<ShowJournalEntry>::decode(const JsonReader& r) {
    // Every journal field is required.
    return {r.get<Uuid>("id"),
            r.get<Time>("recordedAt"),
            r.get<std::string>("event"),
            r.get<std::int64_t>("revision"),
            r.get<std::string>("sourceDeviceID"),
            r.get<std::string>("summary")};
}
OrderedJson JsonCoding<ShowJournalEntry>::encode(const ShowJournalEntry& v) {
    OrderedJson out;
    out["id"] = toJson(v.id);
    out["recordedAt"] = toJson(v.recordedAt);
    out["event"] = v.event;
    out["revision"] = v.revision;
    out["sourceDeviceID"] = v.sourceDeviceID;
    out["summary"] = v.summary;
    return out;
}

} // namespace vorne
