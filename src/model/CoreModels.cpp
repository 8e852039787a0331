/*
 * Converts the show-package models to and from JSON and maps the integration enums to their raw
 * texts. Decoding fails on a missing required field but tolerates gaps in the looser parts: show
 * texts, setlist songs and the Vask plan fall back to empty or default values. An integrations map
 * is held as a flat array of alternating keys and statuses. The package manifest is built from a
 * bundle: it copies the show's headline fields, counts setlists and songs without overflow, and
 * records which services the package carries.
 */
#include "model/CoreModels.hpp"

#include "support/Text.hpp"

#include <limits>

namespace vorne {

namespace {

// `rawValue` indexes this array by the enumerator's value, so the order here must follow
// IntegrationKey's enumerators.
constexpr std::array<std::string_view, 5> integrationKeyTexts{"ulma", "tolv", "vask", "ormi", "mixing_station"};
// Indexed the same way by `rawValue`, and `integrationConnectionStateFromText` casts a matching
// index back to the enum, so the order must match IntegrationConnectionState.
constexpr std::array<std::string_view, 4> connectionStateTexts{"connected", "disconnected", "unavailable",
                                                               "not_configured"};

// Takes the first key that holds a string; when none does, the field becomes "" rather than
// failing the decode.
std::string textOrEmpty(const JsonReader& r, std::initializer_list<std::string_view> keys) {
    return r.firstString(keys).value_or(std::string{});
}

// All or nothing: one element that is not a song empties the list.
std::vector<VorneSong> tolerantSongs(const JsonReader& r) {
    // A missing "songs" key gives an empty list. Only DecodingError is caught, so any other
    // exception still propagates.
    const auto songs = r.optional("songs");
    if (!songs) return {};
    try {
        return songs->as<std::vector<VorneSong>>();
    } catch (const DecodingError&) {
        return {};
    }
}

// A malformed assignments value empties the whole map rather than failing the plan that contains
// it.
VaskPlan::Assignments tolerantAssignments(const JsonReader& r) {
    const auto assignments = r.optional("assignments");
    if (!assignments) return {};
    try {
        return assignments->as<VaskPlan::Assignments>();
    } catch (const DecodingError&) {
        return {};
    }
}

// Clamps to the int64 range for the manifest's counts. With a 64-bit size_t, 2^64 − 1 becomes 2^63
// − 1.
std::int64_t saturatingCount(std::size_t count) {
    constexpr auto top = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(count > top ? top : count);
}

} // namespace

std::string_view rawValue(IntegrationKey key) { return integrationKeyTexts[static_cast<std::size_t>(key)]; }

// A case-sensitive exact match over allIntegrationKeys. Unknown text gives none, which JSON
// decoding turns into an error.
std::optional<IntegrationKey> integrationKeyFromRaw(std::string_view text) {
    for (const auto key : allIntegrationKeys) {
        if (rawValue(key) == text) return key;
    }
    return std::nullopt;
}

std::string_view rawValue(IntegrationConnectionState state) {
    return connectionStateTexts[static_cast<std::size_t>(state)];
}

// The match ignores case, and unknown text is not an error. "Connected" gives connected, while
// "offline" falls back to unavailable.
IntegrationConnectionState integrationConnectionStateFromText(std::string_view text) {
    const auto lower = lowercased(text);
    for (std::size_t i = 0; i < connectionStateTexts.size(); ++i) {
        if (connectionStateTexts[i] == lower) return static_cast<IntegrationConnectionState>(i);
    }
    return IntegrationConnectionState::unavailable;
}

// A two-level lookup, by setlist and then by song, that gives nullptr when either level is
// missing. The pointer refers into `assignments` and stays valid only while that map is not
// changed.
const VaskSongAssignment* VaskPlan::assignment(std::string_view setlistID, std::string_view songID) const {
    const auto setlist = assignments.find(std::string{setlistID});
    if (setlist == assignments.end()) return nullptr;
    const auto song = setlist->second.find(std::string{songID});
    return song == setlist->second.end() ? nullptr : &song->second;
}

// Each package is built only from the bundle; `songCount` and `services` are filled in the body
// below.
OfflineShowPackageManifest::OfflineShowPackageManifest(const OfflineShowBundle& bundle)
    : id(bundle.show.id), bundleID(bundle.bundleID), workspace(bundle.workspace), title(bundle.show.title),
      bandName(bundle.show.bandName), venueName(bundle.show.venueName), city(bundle.show.city),
      gigDate(bundle.show.gigDate), synchronizedAt(bundle.synchronizedAt),
      setlistCount(saturatingCount(bundle.setlists.size())) {
    std::size_t songs = 0;
    for (const auto& setlist : bundle.setlists) {
        // A sum that cannot be held sticks at the largest count instead of wrapping.
        if (__builtin_add_overflow(songs, setlist.songs.size(), &songs))
            songs = std::numeric_limits<std::size_t>::max();
    }
    songCount = saturatingCount(songs);
    // "vorne" is always ready and "tolv" and "ormi" are always not_in_package. Only "vask" depends
    // on whether the bundle carries a plan.
    services = {{"vorne", "ready"},
                {"vask", bundle.vaskPlan ? "ready" : "not_in_package"},
                {"tolv", "not_in_package"},
                {"ormi", "not_in_package"}};
}

// Unlike connection states, an unknown integration key is reported as dataCorrupted instead of
// being given a default.
IntegrationKey JsonCoding<IntegrationKey>::decode(const JsonReader& r) {
    const auto text = r.asString();
    if (auto key = integrationKeyFromRaw(text)) return *key;
    // The path names the place; the text itself is outside input and stays out of the message.
    r.fail(DecodingError::Kind::dataCorrupted, "tuntematon integraatio");
}
OrderedJson JsonCoding<IntegrationKey>::encode(IntegrationKey v) { return std::string{rawValue(v)}; }

// Lenient: any text decodes, and an unrecognised one becomes unavailable (see
// integrationConnectionStateFromText).
IntegrationConnectionState JsonCoding<IntegrationConnectionState>::decode(const JsonReader& r) {
    return integrationConnectionStateFromText(r.asString());
}
OrderedJson JsonCoding<IntegrationConnectionState>::encode(IntegrationConnectionState v) {
    return std::string{rawValue(v)};
}

// Both "state" and "detail" are required.
IntegrationStatus JsonCoding<IntegrationStatus>::decode(const JsonReader& r) {
    return {r.get<IntegrationConnectionState>("state"), r.get<std::string>("detail")};
}
OrderedJson JsonCoding<IntegrationStatus>::encode(const IntegrationStatus& v) {
    OrderedJson out;
    out["state"] = toJson(v.state);
    out["detail"] = v.detail;
    return out;
}

// The map is stored as [key1, status1, key2, status2, …]. An odd element count is rejected before
// any pair is read.
IntegrationsMap JsonCoding<IntegrationsMap>::decode(const JsonReader& r) {
    const auto elements = r.elements();
    if (elements.size() % 2 != 0) {
        r.fail(DecodingError::Kind::dataCorrupted, "avaimet ja tilat eivät muodosta pareja");
    }
    IntegrationsMap out;
    for (std::size_t i = 0; i < elements.size(); i += 2) {
        // The key is decoded before its status, so an unknown key fails ahead of a malformed
        // status. A repeated key is overwritten by its later pair.
        const auto key = elements[i].as<IntegrationKey>();
        out.insert_or_assign(key, elements[i + 1].as<IntegrationStatus>());
    }
    return out;
}
// Mirrors decode: each entry adds its key and then its status to one flat array, in the map's
// iteration order.
OrderedJson JsonCoding<IntegrationsMap>::encode(const IntegrationsMap& v) {
    auto out = OrderedJson::array();
    for (const auto& [key, status] : v) {
        out.push_back(toJson(key));
        out.push_back(toJson(status));
    }
    return out;
}

// All three fields are required.
BandWorkspace JsonCoding<BandWorkspace>::decode(const JsonReader& r) {
    return {r.get<std::int64_t>("id"), r.get<std::string>("name"), r.get<std::string>("city")};
}
OrderedJson JsonCoding<BandWorkspace>::encode(const BandWorkspace& v) {
    OrderedJson out;
    out["id"] = v.id;
    out["name"] = v.name;
    out["city"] = v.city;
    return out;
}

// Only "id" is required; every text field that is missing or not a string becomes "".
VorneShow JsonCoding<VorneShow>::decode(const JsonReader& r) {
    VorneShow show;
    show.id = r.get<std::int64_t>("id");
    show.title = textOrEmpty(r, {"title"});
    show.gigDate = textOrEmpty(r, {"gig_date"});
    show.city = textOrEmpty(r, {"city"});
    show.status = textOrEmpty(r, {"status"});
    show.loadIn = textOrEmpty(r, {"load_in"});
    show.soundcheck = textOrEmpty(r, {"soundcheck"});
    show.doors = textOrEmpty(r, {"doors"});
    show.showtime = textOrEmpty(r, {"showtime"});
    show.bandName = textOrEmpty(r, {"band_name"});
    show.venueName = textOrEmpty(r, {"venue_name"});
    return show;
}
OrderedJson JsonCoding<VorneShow>::encode(const VorneShow& v) {
    OrderedJson out;
    out["id"] = v.id;
    out["title"] = v.title;
    out["city"] = v.city;
    out["status"] = v.status;
    out["gig_date"] = v.gigDate;
    out["load_in"] = v.loadIn;
    out["soundcheck"] = v.soundcheck;
    out["doors"] = v.doors;
    out["showtime"] = v.showtime;
    out["band_name"] = v.bandName;
    out["venue_name"] = v.venueName;
    return out;
}

// Throws unless the value is an object. Each field reads the first string found among its alias
// keys, in the order listed.
VorneSong JsonCoding<VorneSong>::decode(const JsonReader& r) {
    r.expectObject();
    VorneSong song;
    // A song without an id still needs one to be selectable; it is fixed once the song is stored.
    // Made only when needed: a random UUID costs system calls, and a stored package has many songs.
    auto id = r.firstString({"id", "uuid", "song_id"});
    song.id = id ? std::move(*id) : Uuid::random().text();
    song.title = textOrEmpty(r, {"title", "name", "song", "nimi"});
    song.subtitle = textOrEmpty(r, {"note", "notes", "key", "artist", "writers"});
    song.duration = textOrEmpty(r, {"duration", "duration_label", "length", "time"});
    return song;
}
// Writes only the canonical keys. The subtitle goes out as "note", which is the first alias decode
// tries, so a round trip keeps it.
OrderedJson JsonCoding<VorneSong>::encode(const VorneSong& v) {
    OrderedJson out;
    out["id"] = v.id;
    out["title"] = v.title;
    out["note"] = v.subtitle;
    out["duration"] = v.duration;
    return out;
}

// Every field is optional. A bad song anywhere empties `songs` through tolerantSongs instead of
// failing the setlist.
VorneSetlist JsonCoding<VorneSetlist>::decode(const JsonReader& r) {
    r.expectObject();
    VorneSetlist setlist;
    setlist.id = textOrEmpty(r, {"id"});
    setlist.title = textOrEmpty(r, {"title"});
    setlist.updatedAt = textOrEmpty(r, {"updated_at"});
    setlist.tolvProjectID = textOrEmpty(r, {"tolv_project_id", "tolvProjectId", "project_id", "projectId"});
    setlist.songs = tolerantSongs(r);
    return setlist;
}
// The project id is always written under "tolv_project_id", the first of the aliases decode
// accepts.
OrderedJson JsonCoding<VorneSetlist>::encode(const VorneSetlist& v) {
    OrderedJson out;
    out["id"] = v.id;
    out["title"] = v.title;
    out["updated_at"] = v.updatedAt;
    out["tolv_project_id"] = v.tolvProjectID;
    out["songs"] = toJson(v.songs);
    return out;
}

// All six fields are required, and "at_ms" must be an integer.
VaskCueBinding JsonCoding<VaskCueBinding>::decode(const JsonReader& r) {
    return {
        r.get<std::string>("id"),       r.get<std::int64_t>("at_ms"),        r.get<std::string>("cue_id"),
        r.get<std::string>("cue_name"), r.get<std::string>("source_cue_id"), r.get<std::string>("source_cue_label")};
}
OrderedJson JsonCoding<VaskCueBinding>::encode(const VaskCueBinding& v) {
    OrderedJson out;
    out["id"] = v.id;
    out["at_ms"] = v.atMilliseconds;
    out["cue_id"] = v.cueID;
    out["cue_name"] = v.cueName;
    out["source_cue_id"] = v.sourceCueID;
    out["source_cue_label"] = v.sourceCueLabel;
    return out;
}

// Every field is required. One bad cue binding fails this assignment, and through
// tolerantAssignments it empties the plan's whole assignments map.
VaskSongAssignment JsonCoding<VaskSongAssignment>::decode(const JsonReader& r) {
    VaskSongAssignment assignment;
    assignment.songTitle = r.get<std::string>("song_title");
    assignment.vaskSongID = r.get<std::string>("vask_song_id");
    assignment.vaskSongName = r.get<std::string>("vask_song_name");
    assignment.cueBindings = r.get<std::vector<VaskCueBinding>>("cue_bindings");
    assignment.updatedAt = r.get<std::string>("updated_at");
    return assignment;
}
OrderedJson JsonCoding<VaskSongAssignment>::encode(const VaskSongAssignment& v) {
    OrderedJson out;
    out["song_title"] = v.songTitle;
    out["vask_song_id"] = v.vaskSongID;
    out["vask_song_name"] = v.vaskSongName;
    out["cue_bindings"] = toJson(v.cueBindings);
    out["updated_at"] = v.updatedAt;
    return out;
}

// A non-object decodes to a default-constructed plan. A missing version becomes 1 and a missing
// "updated_at" becomes "".
VaskPlan JsonCoding<VaskPlan>::decode(const JsonReader& r) {
    VaskPlan plan;
    if (!r.isObject()) return plan;
    plan.version = r.getOr<std::int64_t>("version", 1);
    plan.assignments = tolerantAssignments(r);
    plan.updatedAt = r.getOr<std::string>("updated_at", "");
    return plan;
}
OrderedJson JsonCoding<VaskPlan>::encode(const VaskPlan& v) {
    OrderedJson out;
    out["version"] = v.version;
    out["assignments"] = toJson(v.assignments);
    out["updated_at"] = v.updatedAt;
    return out;
}

// Every field except "vaskPlan" is required. The schema version is read as it is and not checked
// here.
OfflineShowBundle JsonCoding<OfflineShowBundle>::decode(const JsonReader& r) {
    OfflineShowBundle bundle;
    bundle.schemaVersion = r.get<std::int64_t>("schemaVersion");
    bundle.bundleID = r.get<Uuid>("bundleID");
    bundle.workspace = r.get<BandWorkspace>("workspace");
    bundle.show = r.get<VorneShow>("show");
    bundle.setlists = r.get<std::vector<VorneSetlist>>("setlists");
    bundle.integrations = r.get<IntegrationsMap>("integrations");
    bundle.vaskPlan = r.getIfPresent<VaskPlan>("vaskPlan");
    bundle.synchronizedAt = r.get<Time>("synchronizedAt");
    return bundle;
}
OrderedJson JsonCoding<OfflineShowBundle>::encode(const OfflineShowBundle& v) {
    OrderedJson out;
    out["schemaVersion"] = v.schemaVersion;
    out["bundleID"] = toJson(v.bundleID);
    out["workspace"] = toJson(v.workspace);
    out["show"] = toJson(v.show);
    out["setlists"] = toJson(v.setlists);
    out["integrations"] = toJson(v.integrations);
    // An absent plan is left out entirely rather than written as null, which matches getIfPresent
    // on decode.
    if (v.vaskPlan) out["vaskPlan"] = toJson(*v.vaskPlan);
    out["synchronizedAt"] = toJson(v.synchronizedAt);
    return out;
}

// Unlike the constructor from a bundle, decoding takes the counts and services as they are stored,
// and it requires every field.
OfflineShowPackageManifest JsonCoding<OfflineShowPackageManifest>::decode(const JsonReader& r) {
    OfflineShowPackageManifest m;
    m.id = r.get<std::int64_t>("id");
    m.bundleID = r.get<Uuid>("bundleID");
    m.workspace = r.get<BandWorkspace>("workspace");
    m.title = r.get<std::string>("title");
    m.bandName = r.get<std::string>("bandName");
    m.venueName = r.get<std::string>("venueName");
    m.city = r.get<std::string>("city");
    m.gigDate = r.get<std::string>("gigDate");
    m.synchronizedAt = r.get<Time>("synchronizedAt");
    m.setlistCount = r.get<std::int64_t>("setlistCount");
    m.songCount = r.get<std::int64_t>("songCount");
    m.services = r.get<std::map<std::string, std::string>>("services");
    return m;
}
// Field names match decode one for one, so an encoded manifest decodes back unchanged.
OrderedJson JsonCoding<OfflineShowPackageManifest>::encode(const OfflineShowPackageManifest& v) {
    OrderedJson out;
    out["id"] = v.id;
    out["bundleID"] = toJson(v.bundleID);
    out["workspace"] = toJson(v.workspace);
    out["title"] = v.title;
    out["bandName"] = v.bandName;
    out["venueName"] = v.venueName;
    out["city"] = v.city;
    out["gigDate"] = v.gigDate;
    out["synchronizedAt"] = toJson(v.synchronizedAt);
    out["setlistCount"] = v.setlistCount;
    out["songCount"] = v.songCount;
    out["services"] = toJson(v.services);
    return out;
}

} // namespace vorne
