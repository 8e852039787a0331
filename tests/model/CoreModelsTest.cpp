/*
 * Exercises the JSON readers and writers of the core model types through decodeText and
 * encodeText. Connection states are read without regard to case and fall back to unavailable,
 * while integration keys are read strictly. The integrations map is a flat array of keys and
 * statuses, cloud records accept aliases and defaults, and the Vask plan is lenient at the top
 * level but strict inside. The offline bundle and its manifest are written with fixed key orders.
 * Most checks are round trips, where an encoded value must decode to the original, along with
 * failures sorted by DecodingError kind.
 */
#include "ModelFixtures.hpp"

#include <gtest/gtest.h>

namespace vorne {
namespace {

using testing::decodeText;
using testing::encodeText;

// Runs the read and returns the kind of DecodingError it throws. If nothing is thrown, it records
// a test failure and returns dataCorrupted only so the caller gets a value.
DecodingError::Kind failureKind(const std::function<void()>& read) {
    try {
        read();
    } catch (const DecodingError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "expected a DecodingError";
    return DecodingError::Kind::dataCorrupted;
}

TEST(IntegrationConnectionState, ReadsLowerCasedTextAndFallsBackToUnavailable) {
    struct Case {
        const char* json;
        IntegrationConnectionState state;
    };
    // Case does not matter, but any other difference does: a space before or after the word, an
    // inner space instead of an underscore, an empty string or an unknown word all become
    // unavailable instead of throwing.
    const Case cases[] = {
        {R"("connected")", IntegrationConnectionState::connected},
        {R"("CONNECTED")", IntegrationConnectionState::connected},
        {R"("Connected")", IntegrationConnectionState::connected},
        {R"("NOT_CONFIGURED")", IntegrationConnectionState::notConfigured},
        {R"("disconnected")", IntegrationConnectionState::disconnected},
        {R"("not configured")", IntegrationConnectionState::unavailable},
        {R"(" connected")", IntegrationConnectionState::unavailable},
        {R"("connected ")", IntegrationConnectionState::unavailable},
        {R"("")", IntegrationConnectionState::unavailable},
        {R"("online")", IntegrationConnectionState::unavailable},
    };
    for (const auto& c : cases) {
        const auto state = decodeText<IntegrationConnectionState>(c.json);
        EXPECT_EQ(state, c.state) << c.json;
    }
    // Decoding upper case and then encoding gives lower case, so the written form is always lower
    // case.
    EXPECT_EQ(encodeText(decodeText<IntegrationConnectionState>(R"("CONNECTED")")), R"("connected")");
    EXPECT_EQ(encodeText(IntegrationConnectionState::notConfigured), R"("not_configured")");
    // Only JSON that is not a string, such as a number or null, throws.
    EXPECT_THROW(decodeText<IntegrationConnectionState>("1"), DecodingError);
    EXPECT_THROW(decodeText<IntegrationConnectionState>("null"), DecodingError);
}

// Every key in allIntegrationKeys must round trip. Case variants, camelCase, hyphens, a leading
// space and numbers are rejected, so keys, unlike states, have no fallback.
TEST(IntegrationKey, AcceptsOnlyTheFiveRawValues) {
    for (const auto key : allIntegrationKeys) {
        EXPECT_EQ(decodeText<IntegrationKey>(encodeText(key)), key);
    }
    EXPECT_EQ(encodeText(IntegrationKey::mixingStation), R"("mixing_station")");
    for (const char* bad : {R"("TOLV")", R"("Tolv")", R"("mixingStation")", R"("mixing-station")", R"(" ulma")", "3"}) {
        EXPECT_THROW(decodeText<IntegrationKey>(bad), DecodingError) << bad;
    }
    // The message names the place of an unknown key, never its text, which comes from outside.
    try {
        // The first element is not a known key; the expected message gives only "Index 0" and the
        // reason.
        decodeText<IntegrationsMap>(R"(["tok-SECRET-123", {"state": "connected", "detail": ""}])");
        ADD_FAILURE() << "an unknown key was read";
    } catch (const DecodingError& error) {
        EXPECT_EQ(std::string{error.what()},
                  "JSON-tietoa ei voitu lukea kohdassa Index 0: virheellinen tieto (tuntematon integraatio).");
    }
}

TEST(IntegrationsMap, IsAFlatArrayOfKeysAndStatuses) {
    // Unknown fields inside a status, such as "extra", are ignored.
    const auto one = decodeText<IntegrationsMap>(R"(["vask", {"state": "connected", "detail": "d", "extra": 1}])");
    EXPECT_EQ(one, (IntegrationsMap{{IntegrationKey::vask, {IntegrationConnectionState::connected, "d"}}}));

    // A repeated key keeps the later status, so "tolv" ends up disconnected with detail "b".
    const auto twice = decodeText<IntegrationsMap>(
        R"(["tolv", {"state": "connected", "detail": "a"}, "tolv", {"state": "disconnected", "detail": "b"}])");
    EXPECT_EQ(twice, (IntegrationsMap{{IntegrationKey::tolv, {IntegrationConnectionState::disconnected, "b"}}}));
    EXPECT_TRUE(decodeText<IntegrationsMap>("[]").empty());

    // A key with no status after it is dataCorrupted, while an object in place of the array is
    // typeMismatch. A status without "detail" and a key in the wrong case also fail.
    EXPECT_EQ(failureKind([] { decodeText<IntegrationsMap>(R"(["vask"])"); }), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(failureKind([] { decodeText<IntegrationsMap>(R"({"tolv": {"state": "connected", "detail": ""}})"); }),
              DecodingError::Kind::typeMismatch);
    EXPECT_THROW(decodeText<IntegrationsMap>(R"(["tolv", {"state": "connected"}])"), DecodingError);
    EXPECT_THROW(decodeText<IntegrationsMap>(R"(["TOLV", {"state": "connected", "detail": ""}])"), DecodingError);

    const IntegrationsMap all{{IntegrationKey::ulma, {IntegrationConnectionState::notConfigured, "x"}},
                              {IntegrationKey::ormi, {IntegrationConnectionState::connected, "y"}}};
    EXPECT_EQ(decodeText<IntegrationsMap>(encodeText(all)), all);
    // An empty map is written as [], the same form that is read as empty above.
    EXPECT_EQ(encodeText(IntegrationsMap{}), "[]");
}

TEST(CloudRecords, WorkspaceAndShowIdsAreStrict) {
    // Unknown fields such as "x" are ignored, but id must be a number and name and city must be
    // strings.
    EXPECT_EQ(decodeText<BandWorkspace>(R"({"id": 3, "name": "B", "city": "C", "x": 0})"),
              (BandWorkspace{3, "B", "C"}));
    for (const char* bad : {R"({"id": 3, "name": "B"})", R"({"id": "3", "name": "B", "city": "C"})",
                            R"({"id": 3, "name": null, "city": "C"})", R"([])"}) {
        EXPECT_THROW(decodeText<BandWorkspace>(bad), DecodingError) << bad;
    }
    // A show needs a numeric id: a string id, a null id, a missing id or a value that is not an
    // object each throws.
    for (const char* bad : {R"({"id": "42"})", R"({"title": "x"})", R"({"id": null})", R"("show")"}) {
        EXPECT_THROW(decodeText<VorneShow>(bad), DecodingError) << bad;
    }
    // Fields are written as id, name, city in that order, with no spaces.
    EXPECT_EQ(encodeText(BandWorkspace{3, "B", "C"}), R"({"id":3,"name":"B","city":"C"})");
}

TEST(CloudRecords, ShowFieldsAreTolerantAndWrittenInFixedOrder) {
    // Every show field except id is tolerant: the number 2024 becomes the title "2024", a city of
    // only spaces becomes empty, and missing fields become empty strings.
    const auto show = decodeText<VorneShow>(R"({"id": 9, "title": 2024, "city": "  ", "gig_date": "2026-05-01"})");
    EXPECT_EQ(show.title, "2024");
    EXPECT_EQ(show.city, "");
    EXPECT_EQ(show.gigDate, "2026-05-01");
    EXPECT_EQ(show.venueName, "");
    // Every field is written, empty ones as "", in this fixed order and with snake_case names.
    EXPECT_EQ(encodeText(show),
              R"({"id":9,"title":"2024","city":"","status":"","gig_date":"2026-05-01","load_in":"","soundcheck":"",)"
              R"("doors":"","showtime":"","band_name":"","venue_name":""})");
    EXPECT_EQ(decodeText<VorneShow>(encodeText(testing::sampleBundle().show)), testing::sampleBundle().show);
}

TEST(CloudRecords, SongAliasesAndGeneratedIds) {
    struct Case {
        const char* json;
        VorneSong song;
    };
    // Each case traces an alias. A blank title gives way to "name". When both "key" and "artist"
    // are present, the note is "key". "uuid" and "song_id" supply the id, and the number 17
    // becomes "17". A title keeps its spaces. 245.0 is written "245" and 0.00001 "1e-05". A
    // duration of true gives way to duration_label.
    const Case cases[] = {
        {R"({"id": "a", "title": "   ", "name": "Nimi", "key": "E", "artist": "X", "length": 245.5})",
         {"a", "Nimi", "E", "245.5"}},
        {R"({"uuid": "u", "nimi": " Laulu ", "writers": "W", "duration": 245.0})", {"u", " Laulu ", "W", "245"}},
        {R"({"song_id": 17, "song": "S", "duration": true, "duration_label": "4:00"})", {"17", "S", "", "4:00"}},
        {R"({"id": "b", "duration": 0.00001, "notes": "n"})", {"b", "", "n", "1e-05"}},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeText<VorneSong>(c.json), c.song) << c.json;

    // With a null id and a blank uuid, each read generates a new id in canonical UUID text. Two
    // reads of the same text therefore get different ids, and a generated id survives a round
    // trip.
    const std::string anonymous = R"({"id": null, "uuid": " ", "title": "T"})";
    const auto first = decodeText<VorneSong>(anonymous);
    const auto second = decodeText<VorneSong>(anonymous);
    EXPECT_TRUE(Uuid::parse(first.id));
    EXPECT_EQ(first.id, Uuid::parse(first.id)->text());
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(decodeText<VorneSong>(encodeText(first)), first);
    // The note is written under "note" and the duration as a string.
    EXPECT_EQ(encodeText(VorneSong{"1", "T", "N", "D"}), R"({"id":"1","title":"T","note":"N","duration":"D"})");
}

TEST(CloudRecords, SetlistSongsAreAllOrNothing) {
    struct Case {
        const char* json;
        std::size_t songs;
    };
    // The songs list is all or nothing: a single null or non-object element, an object in place of
    // the array, null, or a missing key leaves it empty instead of throwing.
    const Case cases[] = {
        {R"({"songs": [{"id": "1"}, {"id": "2"}]})", 2},
        {R"({"songs": [{"id": "1"}, null]})", 0},
        {R"({"songs": [{"id": "1"}, "x"]})", 0},
        {R"({"songs": {"id": "1"}})", 0},
        {R"({"songs": null})", 0},
        {R"({})", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeText<VorneSetlist>(c.json).songs.size(), c.songs) << c.json;

    // The numeric id 12 is read as "12". An empty tolv_project_id gives way to "projectId", and
    // "project_id" 99 is read as "99".
    const auto setlist = decodeText<VorneSetlist>(R"({"id": 12, "tolv_project_id": "", "projectId": "P"})");
    EXPECT_EQ(setlist.id, "12");
    EXPECT_EQ(setlist.tolvProjectID, "P");
    EXPECT_EQ(decodeText<VorneSetlist>(R"({"project_id": 99})").tolvProjectID, "99");
    // The written form always uses tolv_project_id and includes the empty title, updated_at and
    // songs.
    EXPECT_EQ(encodeText(setlist), R"({"id":"12","title":"","updated_at":"","tolv_project_id":"P","songs":[]})");
    EXPECT_THROW(decodeText<VorneSetlist>("[]"), DecodingError);
}

TEST(VaskPlan, TopLevelIsLenientInsideIsStrict) {
    const VaskPlan defaultPlan;
    // A top level that is not an object, or that has a null version or a non-object assignments,
    // decodes to the default plan.
    for (const char* json : {R"("plan")", "7", "[]", "{}", R"({"version": null, "assignments": 5})"}) {
        EXPECT_EQ(decodeText<VaskPlan>(json), defaultPlan) << json;
    }
    // Once the top level is an object, a string or fractional version, or a non-string updated_at,
    // throws.
    for (const char* bad : {R"({"version": "2"})", R"({"version": 2.5})", R"({"updated_at": 5})"}) {
        EXPECT_THROW(decodeText<VaskPlan>(bad), DecodingError) << bad;
    }

    const std::string good = R"({"song_title": "T", "vask_song_id": "v", "vask_song_name": "n", "updated_at": "u",
        "cue_bindings": [{"id": "c", "at_ms": 1500, "cue_id": "q", "cue_name": "Q", "source_cue_id": "s",
        "source_cue_label": "L"}]})";
    // broken differs from good only by the missing source_cue_label.
    const std::string broken = R"({"song_title": "T", "vask_song_id": "v", "vask_song_name": "n", "updated_at": "u",
        "cue_bindings": [{"id": "c", "at_ms": 1500, "cue_id": "q", "cue_name": "Q", "source_cue_id": "s"}]})";
    const auto plan = decodeText<VaskPlan>(R"({"version": 3, "updated_at": "d", "assignments": {"A": {"1": )" + good +
                                           R"(}, "B": {"2": )" + good + "}}}");
    // Assignments are looked up by outer key, then inner key, so "1" under "A" is found, while "2"
    // under "A" and any key under "C" give null.
    ASSERT_NE(plan.assignment("A", "1"), nullptr);
    EXPECT_EQ(plan.assignment("A", "1")->cueBindings.at(0).atMilliseconds, 1500);
    EXPECT_EQ(plan.assignment("A", "2"), nullptr);
    EXPECT_EQ(plan.assignment("C", "1"), nullptr);

    const auto emptied = decodeText<VaskPlan>(R"({"version": 3, "updated_at": "d", "assignments": {"A": {"1": )" +
                                              good + R"(}, "B": {"2": )" + broken + "}}}");
    // A single broken binding empties the whole assignments map, yet version 3 and updatedAt are
    // still read.
    EXPECT_TRUE(emptied.assignments.empty());
    EXPECT_EQ(emptied.version, 3);
    EXPECT_EQ(emptied.updatedAt, "d");

    // An at_ms given as a string or as a fraction counts as broken in the same way.
    for (const char* atMs : {R"("1500")", "1500.5"}) {
        std::string text = good;
        text.replace(text.find("1500"), 4, atMs);
        EXPECT_TRUE(decodeText<VaskPlan>(R"({"assignments": {"A": {"1": )" + text + "}}}").assignments.empty());
    }
    EXPECT_EQ(decodeText<VaskPlan>(encodeText(plan)), plan);
    // The default plan has version 1 and writes version, assignments and updated_at in that order.
    EXPECT_EQ(encodeText(VaskPlan{}), R"({"version":1,"assignments":{},"updated_at":""})");
}

TEST(OfflineShowBundle, WritesItsKeysInOrderAndReadsBack) {
    auto bundle = testing::sampleBundle();
    const auto json = toJson(bundle);
    // The bundle's keys are written in this fixed order. Reading back a pretty-printed copy with
    // sorted keys gives the same bundle, so reading does not depend on key order.
    EXPECT_EQ(testing::keysOf(json),
              (std::vector<std::string>{"schemaVersion", "bundleID", "workspace", "show", "setlists", "integrations",
                                        "vaskPlan", "synchronizedAt"}));
    EXPECT_EQ(json["bundleID"], "6BA7B810-9DAD-41D1-80B4-00C04FD430C8");
    EXPECT_EQ(json["synchronizedAt"], "2026-05-03T03:09:37Z");
    EXPECT_EQ(decodeText<OfflineShowBundle>(writeSortedPretty(json)), bundle);

    // Without a plan the key is left out completely, and reading back gives a bundle without a
    // plan again.
    bundle.vaskPlan.reset();
    EXPECT_FALSE(toJson(bundle).contains("vaskPlan"));
    EXPECT_EQ(decodeText<OfflineShowBundle>(encodeText(bundle)), bundle);

    // A fraction of a second does not survive the written form.
    bundle.synchronizedAt += std::chrono::milliseconds{250};
    const auto reread = decodeText<OfflineShowBundle>(encodeText(bundle));
    EXPECT_NE(reread, bundle);
    // Reading back gives exactly at(1777777777), so the 250 ms added above are dropped.
    EXPECT_EQ(reread.synchronizedAt, testing::at(1777777777));
}

TEST(OfflineShowBundle, ReadsStrictlyExceptThePlan) {
    const auto base = toJson(testing::sampleBundle());
    // Replaces one key of the sample bundle's JSON and writes the result compactly.
    const auto variant = [&](const char* key, OrderedJson value) {
        auto copy = base;
        copy[key] = std::move(value);
        return writeCompact(copy);
    };
    // A null plan reads as no plan, a string plan as the default plan, and a lower-case bundleID
    // as the same UUID.
    EXPECT_FALSE(decodeText<OfflineShowBundle>(variant("vaskPlan", nullptr)).vaskPlan);
    EXPECT_EQ(decodeText<OfflineShowBundle>(variant("vaskPlan", "text")).vaskPlan, VaskPlan{});
    EXPECT_EQ(decodeText<OfflineShowBundle>(variant("schemaVersion", 7)).schemaVersion, 7);
    EXPECT_EQ(decodeText<OfflineShowBundle>(variant("bundleID", "6ba7b810-9dad-41d1-80b4-00c04fd430c8")).bundleID,
              testing::sampleBundle().bundleID);

    // Every other key is strict: a string schema version, a bundleID that is not a UUID, an object
    // for integrations, fractional seconds, a plan with a string version, a null workspace or a
    // null setlist each throws.
    const std::pair<const char*, OrderedJson> failures[] = {
        {"schemaVersion", "1"},
        {"bundleID", "nope"},
        {"integrations", OrderedJson::object()},
        {"synchronizedAt", "2026-05-03T03:09:37.500Z"},
        {"vaskPlan", OrderedJson{{"version", "2"}}},
        {"workspace", nullptr},
        {"setlists", OrderedJson::array({nullptr})},
    };
    for (const auto& [key, value] : failures) {
        EXPECT_THROW(decodeText<OfflineShowBundle>(variant(key, value)), DecodingError) << key;
    }
    auto missing = base;
    missing.erase("show");
    EXPECT_THROW(decodeText<OfflineShowBundle>(writeCompact(missing)), DecodingError);
}

TEST(OfflineShowPackageManifest, SummarisesTheBundle) {
    auto bundle = testing::sampleBundle();
    const OfflineShowPackageManifest manifest{bundle};
    // The sample bundle has id 42, two setlists and three songs in total. vorne and vask are
    // ready, while tolv and ormi are not in the package.
    EXPECT_EQ(manifest.id, 42);
    EXPECT_EQ(manifest.setlistCount, 2);
    EXPECT_EQ(manifest.songCount, 3);
    const std::map<std::string, std::string> withPlan{
        {"vorne", "ready"}, {"vask", "ready"}, {"tolv", "not_in_package"}, {"ormi", "not_in_package"}};
    EXPECT_EQ(manifest.services, withPlan);

    bundle.vaskPlan.reset();
    bundle.setlists = {};
    const OfflineShowPackageManifest bare{bundle};
    // Without a plan vask becomes not_in_package, and no setlists gives zero for both counts.
    EXPECT_EQ(bare.services.at("vask"), "not_in_package");
    EXPECT_EQ(bare.setlistCount, 0);
    EXPECT_EQ(bare.songCount, 0);

    const auto json = toJson(manifest);
    // The manifest is written with its keys in this order and reads back equal.
    EXPECT_EQ(testing::keysOf(json),
              (std::vector<std::string>{"id", "bundleID", "workspace", "title", "bandName", "venueName", "city",
                                        "gigDate", "synchronizedAt", "setlistCount", "songCount", "services"}));
    EXPECT_EQ(decodeText<OfflineShowPackageManifest>(writeCompact(json)), manifest);
}

} // namespace
} // namespace vorne
