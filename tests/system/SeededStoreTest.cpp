/*
 * Launches the in-process application on the fixture's seeded store and checks what it shows and
 * serves. It opens offline without a sign-in view, lists both packages and shows the first one's
 * header and live state. The local API serves both packages and each show's state. Arrow keys move
 * through the list, and each show's own stored state is shown. plainJson turns values into what
 * the API sends, so the expected and served JSON are compared on the same footing.
 */
#include "SystemFixture.hpp"

#include "lanagent/LANShowAgent.hpp"

namespace vorne::testing {
namespace {

// What the store writes, in the plain JSON a client parses.
template <class T>
Json plainJson(const T& value) {
    // Writes the value compactly and parses it back, so the expected Json has the same shape and
    // types the client reads off the wire.
    return parseJson(writeCompact(toJson(value)));
}

class SeededStoreTest : public SystemFixture {};

TEST_F(SeededStoreTest, OpensOfflineOnTheFirstGigAndServesTheStoredPackagesAndState) {
    const auto seeded = seedStore();
    // Taken before launch, so the comparison at the end shows every write that opening the store
    // made.
    const auto before = storeSnapshot();
    launch();

    ASSERT_TRUE(processUntil([&] { return find("showDetailView") != nullptr; }))
        << "the show-control view never opened";
    EXPECT_EQ(model->accessState(), VORNEAccessState::offlineReady);
    EXPECT_EQ(find("signInView"), nullptr);
    EXPECT_EQ(model->selectedBundleID(), std::optional<Uuid>(seeded.first.bundleID));
    const auto rows = findAll("bundleRow");
    // Oulu is the first row even though seedStore saves the Pori package first.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(visibleTexts(rows[0]).contains("Kevätkiertue: Oulu"))
        << visibleTexts(rows[0]).join(" | ").toStdString();
    EXPECT_TRUE(visibleTexts(rows[1]).contains("Kesäkiertue: Pori")) << visibleTexts(rows[1]).join(" | ").toStdString();
    EXPECT_TRUE(showsText("Kevätkiertue: Oulu", find("header")));
    // The date and the city "Oulu" both come from seedStore.
    EXPECT_EQ(textOf("headerPlace"), "2026-05-01 · Oulu");
    EXPECT_TRUE(showsText("OFFLINE-VALMIS", find("header")));
    EXPECT_TRUE(visibleTexts(find("rundown")).contains("Eka"));
    const auto state = visibleTexts(find("stateColumn"));
    // These three texts follow seeded.firstState: paused, revision 7, device "tolv-ipad".
    EXPECT_TRUE(state.contains("TAUOLLA")) << state.join(" | ").toStdString();
    EXPECT_TRUE(state.contains("Revisio 7")) << state.join(" | ").toStdString();
    EXPECT_TRUE(state.contains("Master-laite: tolv-ipad")) << state.join(" | ").toStdString();

    const auto index = api("GET", "/v1/show-packages");
    ASSERT_EQ(index.status, 200) << index.body;
    // The index lists the manifests in this order: show 5, then show 8.
    EXPECT_EQ(index.json()["packages"], (Json{plainJson(OfflineShowPackageManifest{seeded.first}),
                                              plainJson(OfflineShowPackageManifest{seeded.later})}));
    for (const auto& bundle : {seeded.first, seeded.later}) {
        const auto one = api("GET", "/v1/show-packages/" + std::to_string(bundle.show.id));
        ASSERT_EQ(one.status, 200) << one.body;
        EXPECT_EQ(one.json()["package"], plainJson(bundle));
    }
    const auto live = api("GET", "/v1/show-state/5");
    ASSERT_EQ(live.status, 200) << live.body;
    EXPECT_EQ(live.json()["state"], plainJson(seeded.firstState));
    // Revision 7 is checked on its own as well, so a mismatch in the seeded value shows up
    // directly.
    EXPECT_EQ(live.json()["state"]["revision"], 7);
    // Nothing was stored for the other show: it serves the initial state.
    EXPECT_EQ(api("GET", "/v1/show-state/8").json()["state"], plainJson(LiveShowState::initial));

    // Opening the store changed none of its files; it only wrote down the packages' summaries.
    auto after = storeSnapshot();
    // erase returns 1 only if the summaries file exists after launch; since `after` must then
    // equal `before`, the file cannot have been in the store before launch either.
    EXPECT_EQ(after.erase("package-summaries.json"), 1u);
    EXPECT_EQ(after, before);
}

TEST_F(SeededStoreTest, MovingThroughTheListWithTheArrowKeysShowsEachShowsOwnState) {
    const auto seeded = seedStore();
    // Show 8 gets its own stored state, revision 3 and playing, saved through files() before
    // launch, so each row has a state to tell apart.
    LiveShowState laterState;
    laterState.revision = 3;
    laterState.transportState = TransportState::playing;
    files().blocking().saveLiveState(laterState, seeded.later.show.id);
    launch();
    ASSERT_TRUE(processUntil([&] { return find("showDetailView") != nullptr; }));
    // The click opens the first package, and the notice confirms it, before any key is pressed.
    click(findAll("bundleRow")[0]);
    ASSERT_TRUE(processUntil([&] { return model->notice() == "Paikallinen show-paketti avattu."; }));
    const auto shownState = [&] { return visibleTexts(find("stateColumn")); };
    EXPECT_TRUE(shownState().contains("TAUOLLA")) << shownState().join(" | ").toStdString();

    // Down moves to show 8 (SOITTAA, Revisio 3); Up goes back to show 5 (TAUOLLA, Revisio 7).
    const struct {
        int key;
        std::int64_t showID;
        const char* transport;
        const char* revision;
    } moves[] = {
        {Qt::Key_Down, seeded.later.show.id, "SOITTAA", "Revisio 3"},
        {Qt::Key_Up, seeded.first.show.id, "TAUOLLA", "Revisio 7"},
    };
    for (const auto& move : moves) {
        // Labels any failure in this pass with the revision it expected.
        SCOPED_TRACE(move.revision);
        pressKey(move.key);
        // The package is read off the window's thread; the page shows it once it is.
        EXPECT_TRUE(
            processUntil([&] { return model->selectedBundle() && model->selectedBundle()->show.id == move.showID; }));
        // Waits for both texts together, so a page still showing the other show's state does not
        // pass.
        EXPECT_TRUE(processUntil([&] {
            const auto texts = shownState();
            return texts.contains(move.transport) && texts.contains(move.revision);
        })) << shownState().join(" | ").toStdString();
    }
    // The list alone moved: the LAN link was never started for another show.
    EXPECT_EQ(model->localAgentStatus(), ServiceStatus::stopped());
}

} // namespace
} // namespace vorne::testing
