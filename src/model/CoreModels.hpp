/*
 * Declares the plain data model of an offline show package and its JSON coding. A bundle gathers
 * one band workspace, one show, its setlists with their songs, the status of each integration
 * adapter and an optional cue plan, stamped with the time it was synchronized. A manifest is the
 * smaller summary built from a bundle. Each type gets a JsonCoding specialization with a static
 * decode from a JsonReader and an encode to OrderedJson, and every model struct compares member by
 * member. The two enums also get std::hash specializations so they can key unordered containers.
 */
#pragma once

#include "support/Json.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorne {

enum class IntegrationKey { ulma, tolv, vask, ormi, mixingStation };

// Display order of the adapter tiles.
inline constexpr std::array<IntegrationKey, 5> allIntegrationKeys{IntegrationKey::ulma, IntegrationKey::tolv,
                                                                  IntegrationKey::vask, IntegrationKey::ormi,
                                                                  IntegrationKey::mixingStation};

// Gives the text form of a key; the std::hash specialization at the end of the file hashes this
// text rather than the enumerator.
std::string_view rawValue(IntegrationKey key);
// Exactly one of the five raw values; nothing else.
std::optional<IntegrationKey> integrationKeyFromRaw(std::string_view text);

enum class IntegrationConnectionState { connected, disconnected, unavailable, notConfigured };

std::string_view rawValue(IntegrationConnectionState state);
// Lower-cases the text and matches it; anything else is `unavailable`.
IntegrationConnectionState integrationConnectionStateFromText(std::string_view text);

struct IntegrationStatus {
    // Defaults to unavailable, the same value the text parser falls back to, so a status whose
    // state was never set reads as unavailable rather than disconnected.
    IntegrationConnectionState state = IntegrationConnectionState::unavailable;
    std::string detail;

    // Defaulted equality compares both state and detail, so a changed detail text alone makes two
    // statuses differ.
    friend bool operator==(const IntegrationStatus&, const IntegrationStatus&) = default;
};

using IntegrationsMap = std::map<IntegrationKey, IntegrationStatus>;

struct BandWorkspace {
    std::int64_t id = 0;
    std::string name;
    std::string city;

    friend bool operator==(const BandWorkspace&, const BandWorkspace&) = default;
};

struct VorneShow {
    std::int64_t id = 0;
    std::string title;
    // The date and the times below are kept as plain strings; this type neither parses nor checks
    // them.
    std::string gigDate;
    std::string city;
    std::string status;
    std::string loadIn;
    std::string soundcheck;
    std::string doors;
    std::string showtime;
    std::string bandName;
    std::string venueName;

    friend bool operator==(const VorneShow&, const VorneShow&) = default;
};

struct VorneSong {
    std::string id;
    std::string title;
    std::string subtitle;
    std::string duration;

    friend bool operator==(const VorneSong&, const VorneSong&) = default;
};

struct VorneSetlist {
    std::string id;
    std::string title;
    std::string updatedAt;
    std::string tolvProjectID;
    std::vector<VorneSong> songs;

    friend bool operator==(const VorneSetlist&, const VorneSetlist&) = default;
};

struct VaskCueBinding {
    std::string id;
    std::int64_t atMilliseconds = 0;
    std::string cueID;
    std::string cueName;
    std::string sourceCueID;
    std::string sourceCueLabel;

    friend bool operator==(const VaskCueBinding&, const VaskCueBinding&) = default;
};

struct VaskSongAssignment {
    std::string songTitle;
    std::string vaskSongID;
    std::string vaskSongName;
    std::vector<VaskCueBinding> cueBindings;
    std::string updatedAt;

    friend bool operator==(const VaskSongAssignment&, const VaskSongAssignment&) = default;
};

struct VaskPlan {
    // setlist id -> song id -> assignment
    using Assignments = std::map<std::string, std::map<std::string, VaskSongAssignment>>;

    std::int64_t version = 1;
    // The nested std::map keeps setlist ids, and song ids within each, in sorted order, so
    // iteration follows the ids whatever order assignments were added in.
    Assignments assignments;
    std::string updatedAt;

    // The assignment of one song, or nothing when the plan has no cues for it.
    const VaskSongAssignment* assignment(std::string_view setlistID, std::string_view songID) const;

    friend bool operator==(const VaskPlan&, const VaskPlan&) = default;
};

struct OfflineShowBundle {
    std::int64_t schemaVersion = 1;
    Uuid bundleID;
    BandWorkspace workspace;
    VorneShow show;
    std::vector<VorneSetlist> setlists;
    // A std::map orders enum class keys by enumerator value, so iteration runs ulma, tolv, vask,
    // ormi, mixingStation, the same order as allIntegrationKeys.
    IntegrationsMap integrations;
    // Empty when the bundle carries no cue plan; defaulted equality then also requires the other
    // bundle to have none.
    std::optional<VaskPlan> vaskPlan;
    Time synchronizedAt;

    friend bool operator==(const OfflineShowBundle&, const OfflineShowBundle&) = default;
};

struct OfflineShowPackageManifest {
    std::int64_t id = 0;
    Uuid bundleID;
    BandWorkspace workspace;
    std::string title;
    std::string bandName;
    std::string venueName;
    std::string city;
    std::string gigDate;
    Time synchronizedAt;
    std::int64_t setlistCount = 0;
    std::int64_t songCount = 0;
    std::map<std::string, std::string> services;

    // The only public way to make a manifest is from a whole bundle; being explicit, a bundle
    // never turns into a manifest by implicit conversion.
    explicit OfflineShowPackageManifest(const OfflineShowBundle& bundle);

    friend bool operator==(const OfflineShowPackageManifest&, const OfflineShowPackageManifest&) = default;

private:
    // Private and befriended by the JSON coding, so only decoding can build a manifest field by
    // field without a bundle.
    OfflineShowPackageManifest() = default;
    friend struct JsonCoding<OfflineShowPackageManifest>;
};

template <>
struct JsonCoding<IntegrationKey> {
    static IntegrationKey decode(const JsonReader& r);
    static OrderedJson encode(IntegrationKey v);
};
template <>
struct JsonCoding<IntegrationConnectionState> {
    static IntegrationConnectionState decode(const JsonReader& r);
    static OrderedJson encode(IntegrationConnectionState v);
};
template <>
struct JsonCoding<IntegrationStatus> {
    static IntegrationStatus decode(const JsonReader& r);
    static OrderedJson encode(const IntegrationStatus& v);
};
// The map is one flat array of alternating keys and statuses, never an object.
template <>
struct JsonCoding<IntegrationsMap> {
    static IntegrationsMap decode(const JsonReader& r);
    static OrderedJson encode(const IntegrationsMap& v);
};
template <>
struct JsonCoding<BandWorkspace> {
    static BandWorkspace decode(const JsonReader& r);
    static OrderedJson encode(const BandWorkspace& v);
};
template <>
struct JsonCoding<VorneShow> {
    static VorneShow decode(const JsonReader& r);
    static OrderedJson encode(const VorneShow& v);
};
template <>
struct JsonCoding<VorneSong> {
    static VorneSong decode(const JsonReader& r);
    static OrderedJson encode(const VorneSong& v);
};
template <>
struct JsonCoding<VorneSetlist> {
    static VorneSetlist decode(const JsonReader& r);
    static OrderedJson encode(const VorneSetlist& v);
};
template <>
struct JsonCoding<VaskCueBinding> {
    static VaskCueBinding decode(const JsonReader& r);
    static OrderedJson encode(const VaskCueBinding& v);
};
template <>
struct JsonCoding<VaskSongAssignment> {
    static VaskSongAssignment decode(const JsonReader& r);
    static OrderedJson encode(const VaskSongAssignment& v);
};
template <>
struct JsonCoding<VaskPlan> {
    static VaskPlan decode(const JsonReader& r);
    static OrderedJson encode(const VaskPlan& v);
};
template <>
struct JsonCoding<OfflineShowBundle> {
    static OfflineShowBundle decode(const JsonReader& r);
    static OrderedJson encode(const OfflineShowBundle& v);
};
template <>
struct JsonCoding<OfflineShowPackageManifest> {
    static OfflineShowPackageManifest decode(const JsonReader& r);
    static OrderedJson encode(const OfflineShowPackageManifest& v);
};

} // namespace vorne

template <>
struct std::hash<vorne::IntegrationKey> {
    std::size_t operator()(vorne::IntegrationKey key) const noexcept {
        // Hashes the key's text from rawValue rather than its enumerator number, so two keys hash
        // alike whenever their texts match.
        return std::hash<std::string_view>{}(vorne::rawValue(key));
    }
};
template <>
struct std::hash<vorne::IntegrationConnectionState> {
    std::size_t operator()(vorne::IntegrationConnectionState state) const noexcept {
        return std::hash<std::string_view>{}(vorne::rawValue(state));
    }
};
