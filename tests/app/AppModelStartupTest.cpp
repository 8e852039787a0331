/*
 * Tests how VORNEAppModel starts: the values right after construction, what the restore step
 * builds from the packages, live states and credentials written before launch, how damaged files
 * and a broken keychain entry are handled, a local HTTP port already taken, Mixing Station polling
 * with a manual refresh, and the observer callbacks. Each test first writes to the store or vault,
 * then calls launch and waitBootstrapped. It reads the model inside onMain, so model reads and
 * setters run on the main executor. log_ records the property values the model publishes, in
 * order, so tests can check both final values and their sequence.
 */
#include "ModelFixture.hpp"

#include "fakes/MixingStation/FakeMixingStation.hpp"
#include "fakes/SecretService/SecretServiceTools.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

namespace vorne::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST_F(AppModelTest, FirstStartWithNothingStored) {
    // The values right after construction, before the restore step or any report has run.
    model_ = onMain([this] {
        // The model is built inside onMain, and the test keeps the returned pointer as model_, so
        // create and these first reads happen on the main executor.
        auto model = VORNEAppModel::create(main_.executor(), pool_->get_executor(), vault_, store_, cloudClient_,
                                           session_, options_);
        // The log is attached before anything else runs, so the sequence checks below see every
        // publication from the very first one.
        log_.attach(*model);
        EXPECT_EQ(model->accessState(), VORNEAccessState::loading);
        EXPECT_TRUE(model->cachedBundles().empty());
        EXPECT_TRUE(model->workspaces().empty());
        EXPECT_TRUE(model->cloudShows().empty());
        EXPECT_EQ(model->liveState(), LiveShowState::initial);
        EXPECT_EQ(model->selectedBundleID(), std::nullopt);
        EXPECT_EQ(model->selectedWorkspaceID(), std::nullopt);
        EXPECT_EQ(model->username(), "");
        EXPECT_EQ(model->password(), "");
        EXPECT_EQ(model->notice(), "");
        EXPECT_FALSE(model->isWorking());
        EXPECT_EQ(model->localAgentStatus(), ServiceStatus::stopped());
        EXPECT_EQ(model->localPairingToken(), "");
        EXPECT_EQ(model->bravikCloudAgentStatus(), ServiceStatus::stopped());
        const auto& placeholder = model->mixingStation();
        EXPECT_EQ(placeholder.state, MixingStationSnapshot::ConnectionState::checking);
        EXPECT_EQ(placeholder.detail, "Tarkistetaan tämän tietokoneen Mixing Station -rajapinta…");
        EXPECT_EQ(placeholder.host, "127.0.0.1");
        EXPECT_EQ(placeholder.oscPort, 3000);
        // Joining the text fields and summing the counts checks that each one is empty or zero
        // with a single assertion.
        EXPECT_EQ(placeholder.manufacturer + placeholder.model + placeholder.mixerState, "");
        EXPECT_EQ(placeholder.channelCount + placeholder.rtaBandCount, 0);
        return model;
    });
    // The API port is read only after waitBootstrapped returns.
    waitBootstrapped();
    const std::uint16_t port = apiPort();
    EXPECT_NE(port, 0);
    // The Mixing Station probe finishes after bootstrap, so the test polls until the checking
    // placeholder turns into unavailable.
    ASSERT_TRUE(waitUntil(
        [this] { return model_->mixingStation().state == MixingStationSnapshot::ConnectionState::unavailable; }));

    onMain([this] {
        EXPECT_EQ(model_->accessState(), VORNEAccessState::signedOut);
        EXPECT_EQ(model_->notice(), "");
        EXPECT_TRUE(model_->cachedBundles().empty());
        EXPECT_EQ(model_->selectedBundleID(), std::nullopt);
        EXPECT_EQ(model_->liveState(), LiveShowState::initial);
        // This test does not set options_.mixingStationRESTPort, and the detail names port 8080.
        EXPECT_THAT(model_->mixingStation().detail,
                    StartsWith("Mixing Stationia ei löytynyt portista 8080 tällä tietokoneella. "));
    });
    // Bundles and selection are published before the access state, so an observer that reacts to
    // signedOut already sees the empty list and no selection.
    EXPECT_THAT(log_.sequence({Property::accessState, Property::cachedBundles, Property::selectedBundleID}),
                ElementsAre("cachedBundles=", "selectedBundleID=none", "accessState=signedOut"));
    // The ready status carries the same port that apiPort returned.
    EXPECT_THAT(log_.values(Property::bravikCloudAgentStatus),
                ElementsAre("starting", "ready:" + std::to_string(port)));
    // The restore step asks the cloud nothing.
    EXPECT_TRUE(cloud_.received().empty());
}

// Package 9 is written first, yet the list comes back as 5,9 and package 5 is selected, so the
// order of writing does not decide the order.
TEST_F(AppModelTest, RestoreSelectsTheFirstPackageInStoreOrderAndLoadsItsLiveState) {
    storePackage(package(9, "2026-09-01"));
    const auto first = package(5, "2026-05-01");
    storePackage(first);
    LiveShowState stored = LiveShowState::initial;
    stored.revision = 7;
    stored.sourceDeviceID = "tolv-ipad";
    // The live state is stored under show id 5, the package that gets selected; revision 7 and the
    // device id are the markers checked below.
    storeLiveState(stored, 5);
    storeCredentials();

    launch();
    waitBootstrapped();
    onMain([&] {
        EXPECT_EQ(model_->accessState(), VORNEAccessState::offlineReady);
        EXPECT_EQ(model_->notice(), "Paikalliset show-paketit ovat valmiina ilman internetiä.");
        EXPECT_EQ(model_->selectedBundleID(), first.bundleID);
        ASSERT_TRUE(model_->selectedBundle());
        EXPECT_EQ(model_->selectedBundle()->show.id, 5);
        EXPECT_EQ(model_->liveState().revision, 7);
        EXPECT_EQ(model_->liveState().sourceDeviceID, "tolv-ipad");
    });
    // The live state is loaded after the selection is published and before the access state turns
    // offlineReady.
    EXPECT_THAT(log_.sequence(
                    {Property::cachedBundles, Property::selectedBundleID, Property::liveState, Property::accessState}),
                ElementsAre("cachedBundles=5,9", "selectedBundleID=" + first.bundleID.text(), "liveState=revision 7",
                            "accessState=offlineReady"));
    // The fake vault answers at once, so waitingForKeyring is never published.
    EXPECT_THAT(log_.values(Property::waitingForKeyring), IsEmpty()) << "a keyring that answers at once needs no hint";
}

// With credentials but an empty store the access state is still offlineReady; only the notice
// differs.
TEST_F(AppModelTest, RestoreWithCredentialsButNoPackagesAsksForAFirstSync) {
    storeCredentials();
    launch();
    waitBootstrapped();
    onMain([this] {
        EXPECT_EQ(model_->accessState(), VORNEAccessState::offlineReady);
        EXPECT_EQ(model_->notice(), "Kirjaudu verkossa ja synkronoi ensimmäinen keikka tälle tietokoneelle.");
    });
}

TEST_F(AppModelTest, ADamagedPackageIsSetAsideAndTheOthersOpenOffline) {
    for (const auto& [id, date] : {std::pair{5, "2026-05-01"}, {6, "2026-05-02"}, {9, "2026-06-01"}}) {
        storePackage(package(id, date));
    }
    // Cut short, as a full disk or a power cut leaves a file.
    const auto valid = writeSortedPretty(toJson(package(77, "2026-05-03")));
    const auto damaged = valid.substr(0, valid.size() / 2);
    const auto folder = root_ / "store" / "show-bundles";
    std::ofstream(folder / "show-77.json") << damaged;
    storeCredentials();
    launch();
    waitBootstrapped();
    onMain([this] {
        EXPECT_EQ(model_->accessState(), VORNEAccessState::offlineReady);
        EXPECT_EQ(model_->notice(), "Show-pakettia show-77.json ei voitu lukea, joten se siirrettiin sivuun nimellä "
                                    "show-77.json.broken. Muut paketit ovat käytettävissä.");
        // Only the three readable packages are listed, and the selection still goes to package 5.
        EXPECT_EQ(model_->cachedBundles().size(), 3u);
        ASSERT_TRUE(model_->selectedBundle());
        EXPECT_EQ(model_->selectedBundle()->show.id, 5);
    });
    // The damaged file is renamed, not deleted: the old name is gone and the .broken file holds
    // exactly the bytes that were written.
    EXPECT_FALSE(std::filesystem::exists(folder / "show-77.json"));
    std::ifstream aside(folder / "show-77.json.broken");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), damaged);
}

TEST_F(AppModelTest, ADamagedLiveStateIsSetAsideAndTheStartGoesOn) {
    const auto bundle = package(5, "2026-05-01");
    storePackage(bundle);
    const auto states = root_ / "store" / "live-state";
    std::filesystem::create_directories(states);
    // Truncated JSON in place of the stored live state of show 5.
    std::ofstream(states / "show-5.json") << "{\"revision\": 7, \"sourceDevi";
    storeCredentials();
    launch();
    waitBootstrapped();
    onMain([&] {
        EXPECT_EQ(model_->accessState(), VORNEAccessState::offlineReady);
        EXPECT_EQ(model_->notice(), "Keikan 5 tallennettua show-tilaa ei voitu lukea, joten se siirrettiin sivuun "
                                    "nimellä show-5.json.broken. Show jatkuu ilman tallennettua tilaa.");
        EXPECT_EQ(model_->cachedBundles().size(), 1u);
        EXPECT_EQ(model_->selectedBundleID(), bundle.bundleID);
        // The package stays selected, but the live state falls back to initial.
        EXPECT_EQ(model_->liveState(), LiveShowState::initial);
    });
    EXPECT_FALSE(std::filesystem::exists(states / "show-5.json"));
    std::ifstream broken(states / "show-5.json.broken");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(broken), {}), "{\"revision\": 7, \"sourceDevi");

    // The show goes on: the LAN link starts from the initial state.
    onMain([this] { model_->startLocalAgent(); });
    // A port other than zero shows the LAN link was opened after the failed live-state read.
    EXPECT_NE(gignetPort(), 0);
}

TEST_F(AppModelTest, AKeychainReadThatFailsShowsTheVaultTextAndKeepsThePackages) {
    const auto bundle = package(5, "2026-05-01");
    storePackage(bundle);
    // A stored session cut short: the place of the fault is shown, none of the session's bytes.
    const std::string token = "tok-SECRET-123";
    // The secret ends just after the token: 10 characters of prefix plus the 14-character token
    // make 24, so parsing fails at column 25, just past the end.
    storeRawSecret(vault_->service(), vault_->account(), R"({"token":")" + token);

    launch();
    waitBootstrapped();
    onMain([&] {
        EXPECT_EQ(model_->accessState(), VORNEAccessState::signedOut);
        EXPECT_EQ(model_->notice(), "JSON-tietoa ei voitu lukea kohdassa juuri: virheellinen tieto (JSON-teksti on "
                                    "rikki rivillä 1, sarakkeessa 25).");
        EXPECT_EQ(model_->selectedBundleID(), bundle.bundleID);
    });
    // Each published notice is checked against every 4-character slice of the token ("tok-",
    // "ok-S", … "-123"), so no fragment of the secret shows up in any text.
    for (const auto& notice : log_.values(Property::notice)) {
        for (std::size_t at = 0; at + 4 <= token.size(); ++at) {
            EXPECT_EQ(notice.find(token.substr(at, 4)), std::string::npos) << notice;
        }
    }
    // No credentials were taken: the workspace list finds none.
    onMain([this] { asio::co_spawn(model_->executor(), model_->loadWorkspaces(), asio::detached); });
    ASSERT_TRUE(waitUntil([this] { return log_.values(Property::accessState).size() >= 2; }));
    EXPECT_TRUE(cloud_.received().empty());
}

TEST_F(AppModelTest, ALocalServerThatCannotStartStaysFailed) {
    asio::io_context io;
    // Binding to port 0 on loopback takes a free port, and keeping the acceptor open makes the
    // cloud agent's bind to that port fail.
    asio::ip::tcp::acceptor occupier(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    options_.bravikCloudAgentPort = occupier.local_endpoint().port();

    // Without credentials the failure notice stands after the restore step.
    launch();
    waitBootstrapped();
    std::string failedText;
    onMain([&] {
        const auto& status = model_->bravikCloudAgentStatus();
        ASSERT_EQ(status.kind(), ServiceStatus::Case::failed);
        EXPECT_EQ(status.text(), "Paikallista HTTP-rajapintaa ei voitu avata porttiin " +
                                     std::to_string(options_.bravikCloudAgentPort) +
                                     ": portti on jo toisen ohjelman käytössä.");
        failedText = status.text();
        // With no credentials, the restore step leaves the server failure as the notice, with a
        // prefix naming the server.
        EXPECT_EQ(model_->notice(), "BRAVIK Cloud Serveriä ei voitu käynnistää. " + status.text());
    });
    // The `starting` that the failed server reported is never published after its failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // After 200 ms the log still holds no agent status value, and the model still holds the
    // failure captured above.
    EXPECT_TRUE(log_.values(Property::bravikCloudAgentStatus).empty());
    onMain([&] { EXPECT_EQ(model_->bravikCloudAgentStatus(), ServiceStatus::failed(failedText)); });

    // startLocalAgent tries the server again and keeps its failure notice in front of the package notice.
    onMain([this] { model_->startLocalAgent(); });
    onMain([this] {
        EXPECT_EQ(model_->bravikCloudAgentStatus().kind(), ServiceStatus::Case::failed);
        EXPECT_THAT(model_->notice(), StartsWith("BRAVIK Cloud Serveriä ei voitu käynnistää. "));
        // The LAN agent stays stopped when the HTTP server fails again.
        EXPECT_EQ(model_->localAgentStatus(), ServiceStatus::stopped());
    });
    // The occupier still holds the port, so the next launch fails in the same way.
    shutdown();

    // With credentials the restore step's text replaces it.
    storeCredentials();
    launch();
    waitBootstrapped();
    onMain([this] {
        EXPECT_EQ(model_->bravikCloudAgentStatus().kind(), ServiceStatus::Case::failed);
        // With credentials stored, the package notice replaces the server failure even though the
        // status stays failed.
        EXPECT_EQ(model_->notice(), "Kirjaudu verkossa ja synkronoi ensimmäinen keikka tälle tietokoneelle.");
    });
}

TEST_F(AppModelTest, MixingStationPollingAndRefresh) {
    FakeMixingStation station;
    // The fake station listens on its own port, and the model is pointed at it.
    options_.mixingStationRESTPort = station.port();
    // Longer than the waits below: after its first probe the loop sleeps, so only the refresh can
    // probe. The loop holds the model while it sleeps, so the test ends after one interval.
    options_.mixingStationPollingInterval = std::chrono::seconds(6);
    launch();
    ASSERT_TRUE(waitUntil(
        [this] { return model_->mixingStation().state == MixingStationSnapshot::ConnectionState::connected; }));
    onMain([this] {
        EXPECT_EQ(model_->mixingStation().restPort, options_.mixingStationRESTPort);
        // 32 is the channel count the fake station reports.
        EXPECT_EQ(model_->mixingStation().channelCount, 32);
    });

    // A manual check shows the placeholder first, then its own result; the loop keeps sleeping.
    station.answerJson(FakeMixingStation::appStateRoute, R"({"state":"disconnected"})");
    // Clearing the log leaves only what the refresh publishes.
    log_.clear();
    onMain([this] { asio::co_spawn(model_->executor(), model_->refreshMixingStation(), asio::detached); });
    ASSERT_TRUE(
        waitUntil([this] { return log_.values(Property::mixingStation).size() >= 2; }, std::chrono::seconds(4)));
    // The station's API still answers while its mixer is disconnected, so the state is available,
    // not connected.
    EXPECT_THAT(log_.values(Property::mixingStation), ElementsAre("checking", "available"));
    onMain([this] { EXPECT_THAT(model_->mixingStation().detail, HasSubstr("ei ole yhteydessä mikseriin.")); });
}

TEST_F(AppModelTest, EveryAssignmentIsAnnouncedAlsoWhenUnchanged) {
    launch();
    waitBootstrapped();
    int told = 0;
    VORNEAppModel::ObserverID second = 0;
    onMain([&] {
        log_.clear();
        // The second observer counts only username callbacks; after unsubscribe it gets none, so
        // told ends at 2 of the 3 assignments.
        second = model_->subscribe([&](Property property) {
            if (property == Property::username) ++told;
        });
        model_->setUsername("crew");
        model_->setUsername("crew");
        // Setting no workspace when none is selected is published all the same.
        model_->setSelectedWorkspaceID(std::nullopt);
        model_->unsubscribe(second);
        model_->setUsername("crew");
    });
    EXPECT_EQ(told, 2);
    // log_ keeps its own subscription, so it records all four assignments, including the one after
    // unsubscribe.
    EXPECT_THAT(log_.sequence({Property::username, Property::selectedWorkspaceID}),
                ElementsAre("username=crew", "username=crew", "selectedWorkspaceID=none", "username=crew"));
}

TEST_F(AppModelTest, ASelectionOfNoPackageSelectsNothing) {
    storePackage(package(5, "2026-05-01"));
    launch();
    waitBootstrapped();
    onMain([this] {
        ASSERT_TRUE(model_->selectedBundle());
        // A random id matches no stored package, so selectedBundle is null; clearing the selection
        // gives null too, and no workspace is selected.
        model_->setSelectedBundleID(Uuid::random());
        EXPECT_EQ(model_->selectedBundle(), nullptr);
        model_->setSelectedBundleID(std::nullopt);
        EXPECT_EQ(model_->selectedBundle(), nullptr);
        EXPECT_EQ(model_->selectedWorkspace(), std::nullopt);
    });
}

} // namespace
} // namespace vorne::testing
