#include "WindowFixture.hpp"

#include "app/BravikCloudClient.hpp"
#include "app/CredentialsVault.hpp"
#include "app/UserDefaults.hpp"
#include "app/VORNEAppModel.hpp"
#include "fakes/Cloud/FakeCloud.hpp"
#include "model/OfflineShowStore.hpp"
#include "support/HttpClient.hpp"
#include "support/ServiceStatus.hpp"
#include "support/Uuid.hpp"
#include "ui/QtMainExecutor.hpp"
#include "ui/VORNEModelLink.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>

#include <filesystem>

namespace vorne::testing {
namespace {

// A port on which nothing listens, for a Mixing Station that is not there.
std::uint16_t closedPort() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// The window over the real application model, its services on loopback: a fake cloud, a folder of
// its own for the packages and defaults, its own Secret Service item, ports chosen by the system.
class ModelLinkTest : public WindowFixture {
protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() / ("vorne-ui-" + Uuid::random().text());
        std::filesystem::create_directories(folder);
        vault = std::make_shared<CredentialsVault>("fi.velmor.vorne.ui-test", Uuid::random().text());
        session = std::make_unique<HttpClient>(HttpClient::Options{cloud.certificateFile().string()});
        auto store = std::make_shared<OfflineShowStore>(pool.get_executor(), folder / "store");
        auto client = std::make_shared<BravikCloudClient>(pool.get_executor(), cloud.baseURL(), *session);
        VORNEAppModelOptions options;
        options.bravikCloudAgentPort = 0;
        options.gignetPort = 0;
        options.mixingStationRESTPort = closedPort();
        options.userDefaults = std::make_shared<UserDefaults>(folder / "defaults.json");
        model = VORNEAppModel::create(mainContext.get_executor(), pool.get_executor(), vault, store, client, *session,
                                      options);
        link = std::make_unique<VORNEModelLink>(model);
        loadWindow(link->bridge());
    }

    // The application's own way out: nothing is stopped, the threads go down in order.
    void TearDown() override {
        pool.stop();
        pool.join();
        mainContext.close();
        closeWindow();
        link.reset();
        model.reset();
        vault->remove();
        std::filesystem::remove_all(folder);
    }

    bool serverReady() const {
        return model->bravikCloudAgentStatus().kind() == ServiceStatus::Case::ready;
    }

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
    ASSERT_TRUE(processUntil([&] { return model->accessState() == VORNEAccessState::signedOut && serverReady(); }));
    ASSERT_NE(find("signInView"), nullptr);
    EXPECT_EQ(visibleTexts(find("agentLauncher")),
              (QStringList{"BRAVIK CLOUD SERVER · VALMIS", "Paikallinen API: http://localhost:8788", "Pysäytä"}));
    ASSERT_TRUE(processUntil([&] { return textOf("noticeLine").isEmpty() && showsText("MIXING STATION · EI LÖYDY"); }));

    click(find("usernameField"));
    typeText("ulla@example.fi");
    EXPECT_EQ(model->username(), "ulla@example.fi");

    click(find("launcherButton"));
    EXPECT_EQ(model->bravikCloudAgentStatus().kind(), ServiceStatus::Case::stopped);
    EXPECT_EQ(textOf("noticeLine"), "BRAVIK Cloud Server pysäytettiin.");
    EXPECT_EQ(textOf("launcherButton"), "Käynnistä");

    click(find("launcherButton"));
    ASSERT_TRUE(processUntil([&] { return serverReady(); }));
    EXPECT_EQ(textOf("launcherButton"), "Pysäytä");
    EXPECT_EQ(textOf("noticeLine"),
              "BRAVIK Cloud Server on valmis tämän tietokoneen mikseri- ja selainyhteyksille. Avaa VORNE-show, kun haluat "
              "parittaa TOLVn ja VASKn Gignetiin.");
}

TEST_F(ModelLinkTest, SignsInFetchesGigsAndOpensTheSyncedPackage) {
    cloud.answerJson("/api/auth/login", R"({"ok":true,"token":"T-1","expires_at":"2030-01-01T00:00:00Z"})");
    cloud.answerJson("/api/vorne/workspaces", R"({"ok":true,"workspaces":[{"id":3,"name":"Revontuli","city":"Tampere"}]})");
    cloud.answerJson("/api/vorne/shows?workspace_id=3",
                     R"({"ok":true,"shows":[{"id":42,"title":"Kevätkiertue","gig_date":"2026-05-01","city":"Oulu"}]})");
    cloud.answerJson("/api/vorne/shows/42", R"({"ok":true,"show":{"id":42,"title":"Kevätkiertue","gig_date":"2026-05-01","city":"Oulu"},
        "setlists":[{"id":"A","title":"Pääsetti","songs":[{"id":"s1","title":"Eka","duration":"3:10"}]}],
        "integrations":["tolv",{"state":"connected","detail":"Tracks valmiina"}]})");
    ASSERT_TRUE(processUntil([&] { return model->accessState() == VORNEAccessState::signedOut; }));

    click(find("usernameField"));
    typeText("ulla@example.fi");
    click(find("passwordField"));
    typeText("salasana");
    click(find("signInButton"));
    ASSERT_TRUE(processUntil([&] { return find("workspacePicker") != nullptr && !model->isWorking(); }))
        << model->notice();
    EXPECT_EQ(model->password(), "") << "a successful sign-in empties the password";
    EXPECT_EQ(find("workspacePicker")->property("displayText").toString(), "Revontuli");
    EXPECT_EQ(textOf("modeButton"), "Offline-tila");

    click(find("fetchShowsButton"));
    ASSERT_TRUE(processUntil([&] { return find("gigRow") != nullptr && !model->isWorking(); })) << model->notice();
    EXPECT_EQ(visibleTexts(find("gigRow")), (QStringList{"Kevätkiertue", "2026-05-01"}));

    click(find("gigRow"));
    ASSERT_TRUE(processUntil([&] { return find("showDetailView") != nullptr && !model->isWorking(); }))
        << model->notice();
    EXPECT_EQ(visibleTexts(find("bundleRow")), (QStringList{"Kevätkiertue", "2026-05-01 · Revontuli"}));
    EXPECT_EQ(textOf("headerPlace"), "2026-05-01 · Oulu");
    EXPECT_EQ(visibleTexts(find("tile_tolv")), (QStringList{"TOLV • Tracks", "YHDISTETTY", "Tracks valmiina"}));
    EXPECT_TRUE(visibleTexts(find("rundown")).contains("Eka"));
    EXPECT_EQ(textOf("footerNotice"), viewvalues::text(model->notice()));
}

} // namespace
} // namespace vorne::testing
