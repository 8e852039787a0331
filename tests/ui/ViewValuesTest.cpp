/*
 * Checks the view values built by viewvalues from model data, without a window: the five
 * integration tiles and the live-state transport label. tilesOf passes a bundle through
 * viewvalues::bundle and takes its integrations map. It hands that map to integrationTiles
 * together with the mixing-station probe, the link's service status and the peer presence, then
 * flattens each returned map into a Tile. The tile tests store integration entries that disagree
 * with the live inputs, to show which source each tile follows.
 */
#include "WindowFixture.hpp"

#include <gtest/gtest.h>

namespace vorne::testing {
namespace {

struct Tile {
    QString key, name, stateLabel, detail;
    bool connected;
};

// The defaults, a stopped link and no presence, fit tests in which the link does not matter.
std::vector<Tile> tilesOf(const OfflineShowBundle& bundle, const QVariantMap& mixingStation,
                          const ServiceStatus& link = ServiceStatus::stopped(), const GignetPresence& presence = {}) {
    std::vector<Tile> tiles;
    const auto integrations = viewvalues::bundle(bundle).value("integrations").toMap();
    for (const auto& value : viewvalues::integrationTiles(integrations, mixingStation, viewvalues::serviceStatus(link),
                                                          viewvalues::gignetPresence(presence))) {
        const auto tile = value.toMap();
        tiles.push_back({tile.value("key").toString(), tile.value("name").toString(),
                         tile.value("stateLabel").toString(), tile.value("detail").toString(),
                         tile.value("connected").toBool()});
    }
    return tiles;
}

TEST(IntegrationTilesTest, TolvAndVaskTilesFollowTheLiveLinkAndNeverTheStoredEntry) {
    // The cloud's last word says the opposite of the link in every case.
    auto bundle = makeBundle("Pakkasyö", "2026-12-18", "Revontuli");
    // The stored entries mark the second tile disconnected and the third connected; every case
    // below expects the reverse.
    bundle.integrations[IntegrationKey::tolv] = {IntegrationConnectionState::disconnected, "Ei yhteyttä"};
    bundle.integrations[IntegrationKey::vask] = {IntegrationConnectionState::connected, "Valot paritettu"};
    const auto ready = ServiceStatus::ready(49658);
    const struct {
        const char* what;
        ServiceStatus link;
        GignetPresence presence;
        const char* tolvLabel;
        const char* tolvDetail;
        bool tolvConnected;
        const char* vaskLabel;
        const char* vaskDetail;
    } cases[] = {
        {"one master and two VASK peers",
         ready,
         {1, 2, "BRAVIK Gignet"},
         "YHDISTETTY",
         "1 paritettu laite",
         true,
         "YHDISTETTY",
         "2 paritettua laitetta"},
        {"running with no peer",
         ready,
         {},
         "EI YHDISTETTY",
         "Ei paritettua laitetta",
         false,
         "EI YHDISTETTY",
         "Ei paritettua laitetta"},
        {"stopped",
         ServiceStatus::stopped(),
         {},
         "LINKKI EI KÄYNNISSÄ",
         "Lähiverkkolinkki ei ole käynnissä.",
         false,
         "LINKKI EI KÄYNNISSÄ",
         "Lähiverkkolinkki ei ole käynnissä."},
        {"failed",
         ServiceStatus::failed("portti varattu"),
         {},
         "LINKKI EI KÄYNNISSÄ",
         "Lähiverkkolinkki ei ole käynnissä.",
         false,
         "LINKKI EI KÄYNNISSÄ",
         "Lähiverkkolinkki ei ole käynnissä."},
        {"starting",
         ServiceStatus::starting(),
         {},
         "LINKKI EI KÄYNNISSÄ",
         "Lähiverkkolinkki käynnistyy…",
         false,
         "LINKKI EI KÄYNNISSÄ",
         "Lähiverkkolinkki käynnistyy…"},
    };
    // Only the second and third tiles, at indexes 1 and 2, are checked here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto tiles = tilesOf(bundle, viewvalues::mixingStation("unavailable", "", "", ""), c.link, c.presence);
        ASSERT_EQ(tiles.size(), 5u);
        EXPECT_EQ(tiles[1].stateLabel, c.tolvLabel);
        EXPECT_EQ(tiles[1].detail, c.tolvDetail);
        EXPECT_EQ(tiles[1].connected, c.tolvConnected);
        EXPECT_EQ(tiles[2].stateLabel, c.vaskLabel);
        EXPECT_EQ(tiles[2].detail, c.vaskDetail);
        // The third tile's connected flag must agree with its label; the table has no separate
        // field for it.
        EXPECT_EQ(tiles[2].connected, c.vaskLabel == QStringLiteral("YHDISTETTY"));
    }
}

TEST(LiveStateValuesTest, TransportStatesAreShownInFinnish) {
    const struct {
        TransportState state;
        const char* label;
    } cases[] = {{TransportState::unknown, "TUNTEMATON"},
                 {TransportState::playing, "SOITTAA"},
                 {TransportState::stopped, "PYSÄYTETTY"},
                 {TransportState::armed, "VALMIUDESSA"},
                 {TransportState::paused, "TAUOLLA"}};
    for (const auto& c : cases) {
        LiveShowState state;
        state.transportState = c.state;
        // Every other field of the state keeps its default, so only the transport state can change
        // the label.
        EXPECT_EQ(viewvalues::liveState(state).value("transportLabel").toString(), QString::fromUtf8(c.label));
    }
}

TEST(IntegrationTilesTest, StoredEntriesFillTheAdapterTilesInTheFixedOrder) {
    auto bundle = makeBundle("Pakkasyö", "2026-12-18", "Revontuli");
    // Tiles one and four follow these stored entries. The third tile's notConfigured entry has no
    // effect, because that tile follows the stopped link.
    bundle.integrations[IntegrationKey::ulma] = {IntegrationConnectionState::connected, "Synkattu"};
    bundle.integrations[IntegrationKey::vask] = {IntegrationConnectionState::notConfigured, "Ei asetettu"};
    bundle.integrations[IntegrationKey::ormi] = {IntegrationConnectionState::unavailable, "Mittarit pois"};
    const auto tiles = tilesOf(bundle, viewvalues::mixingStation("unavailable", "", "", ""));

    const struct {
        const char* key;
        const char* name;
        const char* stateLabel;
        const char* detail;
        bool connected;
    } expected[] = {
        {"ulma", "BRAVIK Cloud", "YHDISTETTY", "Synkattu", true},
        {"tolv", "TOLV • Tracks", "LINKKI EI KÄYNNISSÄ", "Lähiverkkolinkki ei ole käynnissä.", false},
        {"vask", "VASK • Lights", "LINKKI EI KÄYNNISSÄ", "Lähiverkkolinkki ei ole käynnissä.", false},
        {"ormi", "ORMI • Meters", "EI YHDISTETTY", "Mittarit pois", false},
        {"mixingStation", "Mixing Station", "EI YHDISTETTY", "Ei paikallista Mixing Station -rajapintaa", false}};
    ASSERT_EQ(tiles.size(), std::size(expected));
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        EXPECT_EQ(tiles[i].key, expected[i].key) << i;
        EXPECT_EQ(tiles[i].name, expected[i].name) << i;
        EXPECT_EQ(tiles[i].stateLabel, expected[i].stateLabel) << expected[i].key;
        EXPECT_EQ(tiles[i].detail, expected[i].detail) << expected[i].key;
        EXPECT_EQ(tiles[i].connected, expected[i].connected) << expected[i].key;
    }
}

TEST(IntegrationTilesTest, MixingStationTileFollowsTheProbeAndNeverTheStoredEntry) {
    // Repeats every case with two opposite stored states, so a tile that read the stored entry
    // would fail one of the rounds.
    for (const auto stored : {IntegrationConnectionState::connected, IntegrationConnectionState::disconnected}) {
        auto bundle = makeBundle("Pakkasyö", "2026-12-18", "Revontuli");
        bundle.integrations[IntegrationKey::mixingStation] = {stored, "Tallennettu tila"};
        const struct {
            const char* state;
            const char* mixerLabel;
            const char* stateLabel;
            const char* detail;
            bool connected;
        } cases[] = {{"checking", "", "EI YHDISTETTY", "Tarkistetaan tämän tietokoneen rajapintaa…", false},
                     {"connected", "Behringer · X32", "YHDISTETTY · LUKUTILA",
                      "Paikallinen REST-yhteys · Behringer · X32 · kirjoitus ei käytössä", true},
                     {"connected", "", "YHDISTETTY · LUKUTILA",
                      "Paikallinen REST-yhteys · Mixing Station · kirjoitus ei käytössä", true},
                     {"available", "Behringer · X32", "EI YHDISTETTY",
                      "Mixing Station on auki, mutta ei yhteydessä mikseriin", false},
                     {"unavailable", "", "EI YHDISTETTY", "Ei paikallista Mixing Station -rajapintaa", false},
                     {"", "", "EI YHDISTETTY", "Ei paikallista Mixing Station -rajapintaa", false}};
        for (const auto& c : cases) {
            // The given detail text never reaches the tile; its detail is always built from the
            // probe state and the mixer label.
            const auto tiles = tilesOf(bundle, viewvalues::mixingStation(c.state, "Yksityiskohta", c.mixerLabel, ""));
            ASSERT_EQ(tiles.size(), 5u);
            const Tile& tile = tiles.back();
            EXPECT_EQ(tile.key, "mixingStation");
            EXPECT_EQ(tile.stateLabel, c.stateLabel) << c.state;
            EXPECT_EQ(tile.detail, c.detail) << c.state;
            EXPECT_EQ(tile.connected, c.connected) << c.state;
        }
    }
}

} // namespace
} // namespace vorne::testing
