#pragma once

#include "model/CoreModels.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vorne {

enum class TransportState { unknown, stopped, armed, playing, paused };
std::string_view rawValue(TransportState state);
// Lower-cases and matches; anything else is `unknown`.
TransportState transportStateFromText(std::string_view text);

enum class AuthorityMode { external, vorne, manual, unavailable };
std::string_view rawValue(AuthorityMode mode);
// Lower-cases and matches; anything else is `unavailable`.
AuthorityMode authorityModeFromText(std::string_view text);

struct ControlAuthority {
    AuthorityMode mode = AuthorityMode::unavailable;
    std::string source;
    std::string sourceLabel;

    friend bool operator==(const ControlAuthority&, const ControlAuthority&) = default;
};

struct AgentControlAuthority {
    IntegrationConnectionState state = IntegrationConnectionState::unavailable;
    std::string detail;
    ControlAuthority songSelection;
    ControlAuthority transport;

    // The authority wherever none is known.
    static const AgentControlAuthority inactive;

    friend bool operator==(const AgentControlAuthority&, const AgentControlAuthority&) = default;
};

struct ShowStateDelta {
    struct StageSettings {
        bool softwareClickEnabled = false;
        std::string softwareClickPattern;
        std::string softwareClickSound;
        bool softwareClickStageFlashEnabled = false;
        std::string clickAccentPattern;
        std::map<std::string, double> trackGains;

        friend bool operator==(const StageSettings&, const StageSettings&) = default;
    };

    // For the two selections a present key holding null clears; the flags tell it from an absent key.
    std::optional<std::string> setlistID;
    std::optional<std::string> songID;
    bool hasSetlistID = false;
    bool hasSongID = false;
    std::optional<TransportState> transportState;
    std::optional<std::int64_t> positionMs;
    std::optional<Time> startedAt;
    std::optional<StageSettings> stageSettings;

    friend bool operator==(const ShowStateDelta&, const ShowStateDelta&) = default;
};

using StageSettings = ShowStateDelta::StageSettings;

struct ShowStateEnvelope {
    std::string type;
    std::optional<std::int64_t> showID;
    std::int64_t revision = 0;
    std::string sourceDeviceID;
    Time occurredAt;
    std::optional<std::string> masterEpoch;
    std::optional<Time> leaseExpiresAt;
    std::optional<std::string> commandID;
    AgentControlAuthority controlAuthority;
    ShowStateDelta showState;

    friend bool operator==(const ShowStateEnvelope&, const ShowStateEnvelope&) = default;
};

// The master lease: one the sender does not limit lasts `defaultLeaseLength`. The merge rule
// refuses a claimed lease that is not longer than zero or longer than `longestLease`; a relayed
// lease is kept between `shortestLease` and `longestLease`.
inline constexpr std::chrono::seconds defaultLeaseLength{75};
inline constexpr std::chrono::seconds shortestLease{1};
inline constexpr std::chrono::seconds longestLease{120};

struct LiveShowState {
    std::int64_t revision = 0;
    std::optional<std::int64_t> sourceRevision;
    std::string sourceDeviceID;
    std::optional<std::string> masterEpoch;
    std::optional<Time> leaseExpiresAt;
    std::optional<std::string> lastCommandID;
    std::optional<Time> occurredAt;
    AgentControlAuthority authority = AgentControlAuthority::inactive;
    std::optional<std::string> selectedSetlistID;
    std::optional<std::string> selectedSongID;
    TransportState transportState = TransportState::unknown;
    std::int64_t positionMs = 0;
    std::optional<Time> startedAt;
    std::optional<StageSettings> stageSettings;

    // The lease end and the start on the boot clock, as this process took them; in memory only.
    // A state read from disk has none, and its wall-clock times stand in for them.
    struct BootAnchors {
        std::optional<BootTime> leaseEnd;
        std::optional<BootTime> started;

        // They tell when, not what: states that differ only here are the same record.
        friend bool operator==(const BootAnchors&, const BootAnchors&) { return true; }
    };
    BootAnchors boot;

    static const LiveShowState initial;

    // The single-master merge rule: accepts the envelope and changes this state, or refuses it and
    // changes nothing. Reads no clock; the caller passes `now`.
    bool apply(const ShowStateEnvelope& envelope, Moment now);

    // Where the lease ends on the boot clock; none without a lease. A wall-clock end further ahead
    // than the longest lease was written while the clock was wrong and counts as ended.
    std::optional<BootTime> leaseEnd(Moment now) const;
    bool leaseActive(Moment now) const;
    // Where the play time counts from on the boot clock; none unless a start is known.
    std::optional<BootTime> started(Moment now) const;

    friend bool operator==(const LiveShowState&, const LiveShowState&) = default;
};

struct ShowJournalEntry {
    Uuid id;
    Time recordedAt;
    std::string event;
    std::int64_t revision = 0;
    std::string sourceDeviceID;
    std::string summary;

    friend bool operator==(const ShowJournalEntry&, const ShowJournalEntry&) = default;
};

template <>
struct JsonCoding<TransportState> {
    static TransportState decode(const JsonReader& r);
    static OrderedJson encode(TransportState v);
};
template <>
struct JsonCoding<AuthorityMode> {
    static AuthorityMode decode(const JsonReader& r);
    static OrderedJson encode(AuthorityMode v);
};
template <>
struct JsonCoding<ControlAuthority> {
    static ControlAuthority decode(const JsonReader& r);
    static OrderedJson encode(const ControlAuthority& v);
};
template <>
struct JsonCoding<AgentControlAuthority> {
    static AgentControlAuthority decode(const JsonReader& r);
    static OrderedJson encode(const AgentControlAuthority& v);
};
template <>
struct JsonCoding<StageSettings> {
    static StageSettings decode(const JsonReader& r);
    static OrderedJson encode(const StageSettings& v);
};
template <>
struct JsonCoding<ShowStateDelta> {
    static ShowStateDelta decode(const JsonReader& r);
    static OrderedJson encode(const ShowStateDelta& v);
};
template <>
struct JsonCoding<ShowStateEnvelope> {
    static ShowStateEnvelope decode(const JsonReader& r);
    static OrderedJson encode(const ShowStateEnvelope& v);
};
template <>
struct JsonCoding<LiveShowState> {
    static LiveShowState decode(const JsonReader& r);
    static OrderedJson encode(const LiveShowState& v);
};
template <>
struct JsonCoding<ShowJournalEntry> {
    static ShowJournalEntry decode(const JsonReader& r);
    static OrderedJson encode(const ShowJournalEntry& v);
};

} // namespace vorne

template <>
struct std::hash<vorne::TransportState> {
    std::size_t operator()(vorne::TransportState v) const noexcept {
        return std::hash<std::string_view>{}(vorne::rawValue(v));
    }
};
template <>
struct std::hash<vorne::AuthorityMode> {
    std::size_t operator()(vorne::AuthorityMode v) const noexcept {
        return std::hash<std::string_view>{}(vorne::rawValue(v));
    }
};
