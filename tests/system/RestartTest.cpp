/*
 * Checks that quitting the in-process application and launching it again brings back the stored
 * session, the selected package, the live state and the LAN pairing code, and leaves the store's
 * files as they were. The scenario seeds the store, starts the LAN link from the page, and has a
 * LanPeer join with the shown code and push a playing state. It then snapshots the store, quits,
 * compares, launches again and compares once more. launch and quit must alternate; startLink needs
 * a launched window.
 */
#include "SystemFixture.hpp"

#include "fakes/LanPeer/LanPeer.hpp"

#include <algorithm>

namespace vorne::testing {
namespace {

class RestartTest : public SystemFixture {
protected:
    // Opens the LAN link from the page and hands back the code it shows.
    std::string startLink() {
        // The checks here are EXPECTs, so on a timeout the helper still returns, possibly with an
        // empty code; the caller asserts that the code is not empty.
        EXPECT_TRUE(processUntil([&] { return find("agentStartButton") != nullptr; }));
        click(find("agentStartButton"));
        EXPECT_TRUE(processUntil([&] { return agentReady() && find("rotateTokenButton") != nullptr; }));
        // shownPairingCode gives an empty string when no "Parituskoodi: " text is visible.
        return shownPairingCode(visibleTexts(find("localAgentCard"))).toStdString();
    }
};

TEST_F(RestartTest, QuittingAndStartingAgainBringsEverythingBackAndRewritesNothing) {
    const auto seeded = seedStore();
    launch();
    ASSERT_TRUE(processUntil([&] { return find("showDetailView") != nullptr; }));
    const std::string code = startLink();
    ASSERT_FALSE(code.empty());
    {
        LanPeer master(gignetPort);
        // The peer joins as a master with the page's code; the envelope that follows must come
        // back accepted before the model is checked.
        ASSERT_TRUE(whilePumping([&] { return master.join(code, "tolv"); }));
        const auto ack = whilePumping([&] {
            master.sendLine(playingEnvelope("tolv-stage"));
            return master.readMessage();
        });
        ASSERT_EQ(ack["accepted"], true) << ack;
    }
    // "tolv-stage" is the device named in playingEnvelope, so this waits until the model has taken
    // the peer's state as its own.
    ASSERT_TRUE(processUntil([&] { return model->liveState().sourceDeviceID == "tolv-stage"; }));
    // As stored: the files keep whole seconds.
    const LiveShowState live = files().blocking().loadLiveState(5);
    ASSERT_EQ(live.revision, model->liveState().revision);
    auto before = storeSnapshot();
    ASSERT_TRUE(before.contains("live-state/show-5.json") && before.contains("journals/show-5.ndjson") &&
                before.contains("show-bundles/show-8.json"));
    // The live state's hidden spare, which is of use only while the program runs.
    const auto spare = std::find_if(before.begin(), before.end(), [](const auto& file) {
        // The spare is found by its filename prefix, ".show-5.json.tmp-", because the rest of its
        // name varies.
        return file.first.filename().string().rfind(".show-5.json.tmp-", 0) == 0;
    });
    ASSERT_NE(spare, before.end()) << "the live state had no spare";
    // It is dropped from the expected files, because after quit it must be gone while everything
    // else stays byte for byte.
    before.erase(spare);

    quit();
    EXPECT_EQ(storeSnapshot(), before) << "quitting rewrote the store or left the spare";

    launch();
    ASSERT_TRUE(processUntil([&] { return find("showDetailView") != nullptr; }))
        << "the show-control view did not reopen";
    EXPECT_EQ(model->accessState(), VORNEAccessState::offlineReady) << "the stored session was not back";
    EXPECT_EQ(model->selectedBundleID(), std::optional<Uuid>(seeded.first.bundleID));
    EXPECT_TRUE(showsText("Kevätkiertue: Oulu", find("header")));
    // The whole reloaded state must equal the one read from the files, including the times cut to
    // whole seconds.
    EXPECT_EQ(model->liveState(), live);
    const auto state = visibleTexts(find("stateColumn"));
    EXPECT_TRUE(state.contains("SOITTAA")) << state.join(" | ").toStdString();
    EXPECT_TRUE(state.contains(QString("Revisio %1").arg(live.revision))) << state.join(" | ").toStdString();
    EXPECT_TRUE(state.contains("Master-laite: tolv-stage")) << state.join(" | ").toStdString();

    EXPECT_EQ(startLink(), code) << "the pairing code changed across the restart";
    LanPeer again(gignetPort);
    EXPECT_TRUE(whilePumping([&] { return again.join(code, "tolv"); })) << "a peer with the kept code was refused";
    // The local API serves show 5 at the same revision as before the restart.
    EXPECT_EQ(api("GET", "/v1/show-state/5").json()["state"]["revision"], live.revision);
    EXPECT_EQ(storeSnapshot(), before) << "starting again rewrote the store";
}

} // namespace
} // namespace vorne::testing
