/*
 * Runs the window over the real application model instead of a scripted bridge. Clicks and typing
 * play the user's part, and processUntil waits while the model's work runs on a two-thread asio
 * pool and returns to the Qt thread through QtMainContext. SetUp builds the store, the cloud
 * client and the model in dependency order before the link and the window. TearDown stops the pool
 * before closing the main context, so no finished background work can queue anything after the
 * context is gone. signInAndFetchGigs scripts the fake cloud and walks the sign-in and the fetch,
 * and two tests share it.
 */
#include "WindowFixture.hpp"

#include "app/BravikCloudClient.hpp"
#include "app/CredentialsVault.hpp"
#include "app/UserDefaults.hpp"
#include "app/VORNEAppModel.hpp"
#include "fakes/Cloud/FakeCloud.hpp"
#include "fakes/LanPeer/LanPeer.hpp"
#include "model/OfflineShowStore.hpp"
#include "support/HttpClient.hpp"
#include "support/ServiceStatus.hpp"
#include "support/Uuid.hpp"
#include "ui/QtMainExecutor.hpp"
#include "ui/VORNEModelLink.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <filesystem>

namespace vorne::testing {
namespace {

// A port on which nothing listens, for a Mixing Station that is not there.
std::uint16_t closedPort() {
    // Binding to port 0 lets the system pick a free loopback port. The acceptor is closed when the
    // function returns, so nothing listens on the port it reports.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// The window over the real application model, its services on loopback: a fake cloud, a folder of
// its own for the packages and defaults, its own Secret Service item, ports chosen by the system.
class ModelLinkTest : public WindowFixture {
protected:
    void SetUp() override {
        // A random suffix gives each test a folder of its own under the temp directory.
        folder = std::filesystem::temp_directory_path() / ("vorne-ui-" + Uuid::random().text());
        std::filesystem::create_directories(folder);
        // A random second argument gives each test its own vault item, which TearDown removes.
        vault = std::make_shared<CredentialsVault>("fi.velmor.vorne.ui-test", Uuid::random().text());
        // The session is given the fake cloud's certificate file. As a member declared before
        // model, it is destroyed after the model.
        session = std::make_unique<HttpClient>(HttpClient::Options{cloud.certificateFile().string()});
        auto store = std::make_shared<OfflineShowStore>(pool.get_executor(), folder / "store");
        // The client's requests go to the fake cloud's base URL through the shared session.
        auto client = std::make_shared<BravikCloudClient>(pool.get_executor(), cloud.baseURL(), *session);
        VORNEAppModelOptions options;
        options.bravikCloudAgentPort = 0;
        options.gignetPort = 0;
        // The REST port is one that nothing listens on, so the check of that service reports it as
        // not found, as the first test expects.
        options.mixingStationRESTPort = closedPort();
        options.userDefaults = std::make_shared<UserDefaults>(folder / "defaults.json");
        // The main context's executor carries results to the Qt thread, while the pool's executor
        // runs the background work.
        model = VORNEAppModel::create(mainContext.get_executor(), pool.get_executor(), vault, store, client, *session,
                                      options);
        link = std::make_unique<VORNEModelLink>(model);
        // The window is loaded only after the link exists, since it is bound to the link's bridge.
        loadWindow(link->bridge());
    }

    // The application's own way out: nothing is stopped, the threads go down in order.
    void TearDown() override {
        // Stopping and joining the pool first ensures that no background task is still running
        // when the main context closes and drops what is queued on it.
        pool.stop();
        pool.join();
        mainContext.close();
        // The window closes before the link and the model are released.
        closeWindow();
        link.reset();
        model.reset();
        vault->remove();
        // The vault item and the folder are removed last, after nothing can write to them any
        // more.
        std::filesystem::remove_all(folder);
    }

    // Signs in as a user does and fetches the gigs of the one workspace: "Kevätkiertue" (42) and
    // "Syyskiertue" (43); the package of 42 answers after `showDelay`.
    void signInAndFetchGigs(std::chrono::milliseconds showDelay = {}) {
        // Every request the sign-in and the fetch make is answered in advance, so the flow never
        // reaches an unscripted path.
        cloud.answerJson("/api/auth/login", R"({"ok":true,"token":"T-1","expires_at":"2030-01-01T00:00:00Z"})");
        cloud.answerJson("/api/vorne/workspaces",
                         R"({"ok":true,"workspaces":[{"id":3,"name":"Revontuli","city":"Tampere"}]})");
        cloud.answerJson("/api/vorne/shows?workspace_id=3",
                         R"({"ok":true,"shows":[{"id":42,"title":"Kevätkiertue","gig_date":"2026-05-01","city":"Oulu"},
                                                {"id":43,"title":"Syyskiertue","gig_date":"2026-09-01","city":"Turku"}]})");
        CannedReply show{200,
                         R"({"ok":true,"show":{"id":42,"title":"Kevätkiertue","gig_date":"2026-05-01","city":"Oulu"},
            "setlists":[{"id":"A","title":"Pääsetti","songs":[{"id":"s1","title":"Eka","duration":"3:10"}]}],
            "integrations":["tolv",{"state":"connected","detail":"Tracks valmiina"}]})"};
        // A non-zero delay keeps the sync of gig 42 in progress long enough for the spinner test
        // to watch it.
        show.delay = showDelay;
        cloud.answer("/api/vorne/shows/42", show);
        // The model must finish restoring and reach signedOut before the sign-in form can be used.
        ASSERT_TRUE(processUntil([&] { return model->accessState() == VORNEAccessState::signedOut; }));

        click(find("usernameField"));
        typeText("ulla@example.fi");
        click(find("passwordField"));
        typeText("salasana");
        click(find("signInButton"));
        // Waiting for both the picker and the end of isWorking ensures the workspace list has been
        // applied and not only that the page changed.
        ASSERT_TRUE(processUntil([&] { return find("workspacePicker") != nullptr && !model->isWorking(); }))
            << model->notice();
        EXPECT_EQ(model->password(), "") << "a successful sign-in empties the password";
        EXPECT_EQ(find("workspacePicker")->property("displayText").toString(), "Revontuli");
        EXPECT_EQ(textOf("modeButton"), "Offline-tila");

        click(find("fetchShowsButton"));
        // Two rows and an idle model mean the show list for workspace 3 has fully arrived.
        ASSERT_TRUE(processUntil([&] { return findAll("gigRow").size() == 2 && !model->isWorking(); }))
            << model->notice();
        EXPECT_EQ(visibleTexts(find("gigRow")), (QStringList{"Kevätkiertue", "2026-05-01"}));
    }

    // True only once the local server reports ready, not while it is starting.
    bool serverReady() const { return model->bravikCloudAgentStatus().kind() == ServiceStatus::Case::ready; }

    // Two threads let background work overlap. As the first member, the pool is destroyed last.
    asio::thread_pool pool{2};
    QtMainContext mainContext;
    FakeCloud cloud;
    std::filesystem::path folder;
    std::shared_ptr<CredentialsVault> vault;
    std::unique_ptr<HttpClient> session;
    std::shared_ptr<VORNEAppModel> model;
    std::unique_ptr<VORNEModelLink> link;
};

TEST_F(ModelLinkTest, StartsSignedOutAndTheLauncherDrivesTheLocalServer) {
    // Start-up restores the session and starts the local server on its own, so both must be
    // reached before anything is clicked.
    ASSERT_TRUE(processUntil([&] { return model->accessState() == VORNEAccessState::signedOut && serverReady(); }));
    ASSERT_NE(find("signInView"), nullptr);
    EXPECT_EQ(visibleTexts(find("agentLauncher")),
              (QStringList{"BRAVIK CLOUD SERVER · VALMIS", "Paikallinen API: http://localhost:8788", "Pysäytä"}));
    // The notice line clears and the not-found line shows because the REST port is closed.
    ASSERT_TRUE(processUntil([&] { return textOf("noticeLine").isEmpty() && showsText("MIXING STATION · EI LÖYDY"); }));

    click(find("usernameField"));
    typeText("ulla@example.fi");
    EXPECT_EQ(model->username(), "ulla@example.fi");

    click(find("launcherButton"));
    // Stopping is checked right after the click without waiting, so it happens synchronously on
    // the Qt thread.
    EXPECT_EQ(model->bravikCloudAgentStatus().kind(), ServiceStatus::Case::stopped);
    EXPECT_EQ(textOf("noticeLine"), "BRAVIK Cloud Server pysäytettiin.");
    EXPECT_EQ(textOf("launcherButton"), "Käynnistä");

    click(find("launcherButton"));
    // Starting again is asynchronous, so the test waits for ready before reading the label.
    ASSERT_TRUE(processUntil([&] { return serverReady(); }));
    EXPECT_EQ(textOf("launcherButton"), "Pysäytä");
    EXPECT_EQ(
        textOf("noticeLine"),
        "BRAVIK Cloud Server on valmis tämän tietokoneen mikseri- ja selainyhteyksille. Avaa VORNE-show, kun haluat "
        "parittaa TOLV:n ja VASK:n Gignetiin.");
}

TEST_F(ModelLinkTest, SignsInFetchesGigsAndOpensTheSyncedPackage) {
    ASSERT_NO_FATAL_FAILURE(signInAndFetchGigs());
    // Clicking a gig syncs its package from the cloud and opens the detail view once the sync
    // ends.
    click(find("gigRow"));
    ASSERT_TRUE(processUntil([&] { return find("showDetailView") != nullptr && !model->isWorking(); }))
        << model->notice();
    EXPECT_EQ(visibleTexts(find("bundleRow")), (QStringList{"Kevätkiertue", "2026-05-01 · Revontuli"}));
    EXPECT_EQ(textOf("headerPlace"), "2026-05-01 · Oulu");
    EXPECT_TRUE(visibleTexts(find("rundown")).contains("Eka"));
    EXPECT_EQ(textOf("footerNotice"), viewvalues::text(model->notice()));

    // The cloud's "Tracks valmiina" is no word of the link: the tiles follow the link as it runs.
    EXPECT_EQ(visibleTexts(find("tile_tolv")),
              (QStringList{"TOLV • Tracks", "LINKKI EI KÄYNNISSÄ", "Lähiverkkolinkki ei ole käynnissä."}));
    // Starting the LAN link changes the tile from not running to running with no paired device.
    click(find("agentStartButton"));
    ASSERT_TRUE(processUntil([&] { return model->localAgentStatus().kind() == ServiceStatus::Case::ready; }));
    EXPECT_EQ(visibleTexts(find("tile_tolv")),
              (QStringList{"TOLV • Tracks", "EI YHDISTETTY", "Ei paritettua laitetta"}));
    LanPeer master(model->localAgentStatus().port());
    // Each peer joins with the model's pairing token under its own role string, so the tolv and
    // vask tiles each count one paired device.
    ASSERT_TRUE(master.join(model->localPairingToken(), "tolv"));
    LanPeer lights(model->localAgentStatus().port());
    ASSERT_TRUE(lights.join(model->localPairingToken(), "vask"));
    EXPECT_TRUE(processUntil([&] {
        return visibleTexts(find("tile_tolv")) == QStringList{"TOLV • Tracks", "YHDISTETTY", "1 paritettu laite"} &&
               visibleTexts(find("tile_vask")) == QStringList{"VASK • Lights", "YHDISTETTY", "1 paritettu laite"};
    })) << visibleTexts(find("tile_tolv")).join(" | ").toStdString();
}

TEST_F(ModelLinkTest, TheGigBeingSyncedShowsABusyIndicatorUntilTheSyncEnds) {
    ASSERT_NO_FATAL_FAILURE(signInAndFetchGigs(std::chrono::milliseconds(1500)));
    const auto rows = findAll("gigRow");
    EXPECT_EQ(findIn(rows[0], "gigSyncIndicator"), nullptr) << "no sync yet";
    click(rows[0]);
    // The model is already working right after the click, before the event loop has run.
    ASSERT_TRUE(model->isWorking());
    int checks = 0;
    while (model->isWorking()) {
        QQuickItem* spinner = findIn(rows[0], "gigSyncIndicator");
        ASSERT_NE(spinner, nullptr) << "after " << checks << " looks";
        EXPECT_TRUE(spinner->property("running").toBool());
        // Only the row whose gig is being synced shows the spinner.
        EXPECT_EQ(findIn(rows[1], "gigSyncIndicator"), nullptr) << "only the gig being synced";
        ++checks;
        // Each pass pumps events for 50 ms, because the predicate never succeeds.
        processUntil([] { return false; }, 50);
    }
    // With a 1500 ms delay and 50 ms passes, more than ten checks means the spinner stayed for
    // over half a second.
    EXPECT_GT(checks, 10) << "the cloud answered sooner than it was told to";
    ASSERT_TRUE(processUntil([&] { return find("showDetailView") != nullptr; })) << model->notice();
    // After the sync no row keeps a spinner.
    for (QQuickItem* row : findAll("gigRow")) EXPECT_EQ(findIn(row, "gigSyncIndicator"), nullptr);
}

} // namespace
} // namespace vorne::testing
