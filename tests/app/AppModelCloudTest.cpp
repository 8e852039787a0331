/*
 * Tests the app model's cloud side against a fake cloud and a property log: sign-in and its
 * failures, sign-out, lists of workspaces and shows, offline mode, expired sessions, and syncs of
 * show packages. Several tests also run the LAN link with LanPeer clients to check that a sync
 * leaves a running show alone, or restarts the link when the served package changes.
 * HeldEngineThread holds back the live-state executor so a restart can be caught mid-way. The
 * keyring scenarios run in child processes through EXPECT_EXIT, each on a private session bus, and
 * report failed checks as the exit code.
 */
#include "ModelFixture.hpp"

#include "fakes/DBus/PrivateBus.hpp"
#include "fakes/LanPeer/LanPeer.hpp"
#include "fakes/SecretService/SecretServiceTools.hpp"
#include "lanagent/LANProtocol.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <gmock/gmock.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace vorne::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Workspace 3 comes first, so after sign-in it becomes the selected workspace. The show-list paths
// below query workspace_id=3 for that reason.
constexpr const char* twoWorkspaces =
    R"([{"id":3,"name":"Bändi","city":"Tampere"},{"id":4,"name":"Toinen","city":"Oulu"}])";

// The JSON is built by concatenation and the title is not escaped, so titles must not contain
// quotes or backslashes.
std::string showJson(std::int64_t id, const std::string& title) {
    return R"({"id":)" + std::to_string(id) + R"(,"title":")" + title +
           R"(","gig_date":"2026-06-01","city":"Oulu","status":"confirmed"})";
}

// The reply to a single-show sync: one setlist with one song, no integrations and a null
// vask_plan. The show id in the body can differ from the id in the requested path.
std::string oneShowReply(std::int64_t id, const std::string& title) {
    return R"({"ok":true,"show":)" + showJson(id, title) +
           R"(,"setlists":[{"id":"A","title":"Pääsetti","songs":[{"id":"s1","title":"Eka"}]}],"integrations":[],"vask_plan":null})";
}

class AppModelCloudTest : public AppModelTest {
public:
    // Signs in through the fake cloud and waits until the whole sign-in has ended.
    void signIn(const std::string& user = "crew@example.com", const std::string& password = "salasana") {
        onMain([&] {
            model_->setUsername(user);
            model_->setPassword(password);
            model_->signIn();
        });
        // A sign-in turns isWorking on and later off. The wait ends only once the log's latest
        // isWorking value is false and the model itself reports that it is not working.
        ASSERT_TRUE(waitUntil([this] {
            const auto values = log_.values(Property::isWorking);
            return !values.empty() && values.back() == "false" && !model_->isWorking();
        }));
    }

    // Signed in through the fake cloud, which answers a sync of `showID`, with the link started on the
    // stored package; the link's port and pairing code.
    struct RunningLink {
        std::uint16_t port;
        std::string code;
    };
    // Every canned reply is set before launch(). The agent is started only after sign-in, and the
    // port and pairing token are read once it runs, the token on the main thread.
    RunningLink signInWithTheLinkRunning(std::int64_t showID, const std::string& title) {
        answerLogin();
        answerWorkspaces(twoWorkspaces);
        cloud_.answerJson("/api/vorne/shows/" + std::to_string(showID), oneShowReply(showID, title));
        launch();
        waitBootstrapped();
        signIn();
        onMain([this] { model_->startLocalAgent(); });
        return {gignetPort(), onMain([this] { return model_->localPairingToken(); })};
    }

    // The body of the locked-keyring test; see lockedKeyringScenario.
    void runLockedKeyringScenario(const std::function<void(bool, const std::string&)>& check);
    void runSilentKeyringScenario(const std::function<void(bool, const std::string&)>& check);

    // Without credentials the operation only assigns the state; with them it also works the flag
    // on and off.
    void loadWorkspacesAndWait(bool withCredentials = true) {
        // The counts taken before the call let the waits below look only for entries added by this
        // load.
        const std::size_t working = log_.values(Property::isWorking).size();
        const std::size_t states = log_.values(Property::accessState).size();
        // loadWorkspaces() is a coroutine, spawned detached on the model's own executor from
        // inside the main thread.
        onMain([this] { asio::co_spawn(model_->executor(), model_->loadWorkspaces(), asio::detached); });
        if (withCredentials) {
            // With credentials, a load adds two isWorking entries, one on and one off. If three
            // were logged before, this waits for five.
            ASSERT_TRUE(waitUntil([&] { return log_.values(Property::isWorking).size() >= working + 2; }));
        } else {
            // Without credentials, no working flag is logged; the only sign that the load ended is
            // one new accessState entry.
            ASSERT_TRUE(waitUntil([&] { return log_.values(Property::accessState).size() >= states + 1; }));
        }
    }
};

// Ticks on the main thread every 20 ms for as long as it lives, so a test can see whether the main
// thread was free meanwhile.
class MainThreadTicker {
public:
    explicit MainThreadTicker(asio::any_io_executor main) : state_(std::make_shared<State>(main)) {
        // The first tick is posted rather than called directly, so the timer is only ever touched
        // on the main executor.
        asio::post(main, [state = state_] { tick(state); });
    }
    // A tick already queued may still run; it finds the state stopped.
    ~MainThreadTicker() {
        // The flag stops a tick that is already queued. The cancel is posted to the timer's own
        // executor so that it runs on the main thread, and the captured shared pointer keeps State
        // alive until the last handler has run.
        state_->stopped = true;
        asio::post(state_->timer.get_executor(), [state = state_] { state->timer.cancel(); });
    }

    int ticks() const { return state_->ticks; }

private:
    struct State {
        explicit State(const asio::any_io_executor& main) : timer(main) {}
        asio::steady_timer timer;
        std::atomic<bool> stopped = false;
        std::atomic<int> ticks = 0;
    };

    // Each tick re-arms the timer for 20 ms, and a cancelled wait ends the chain. At that rate, 25
    // ticks mean the main thread was free for about 500 ms, which is the bar the keyring scenario
    // uses.
    static void tick(const std::shared_ptr<State>& state) {
        if (state->stopped) return;
        ++state->ticks;
        state->timer.expires_after(std::chrono::milliseconds(20));
        state->timer.async_wait([state](std::error_code error) {
            if (!error) tick(state);
        });
    }

    std::shared_ptr<State> state_;
};

// The vault's calls time out after 1500 ms, and the model shows its wait hint after 300 ms, so a
// silent keyring triggers the hint well before a call gives up.
void AppModelCloudTest::runSilentKeyringScenario(const std::function<void(bool, const std::string&)>& check) {
    const std::string missingText = "Avainnipun käsittely epäonnistui: Secret Service -palvelu ei ole käytettävissä.";
    const auto callTimeout = std::chrono::milliseconds(1500);
    vault_ = std::make_shared<CredentialsVault>("fi.velmor.vorne.tests", "silent", callTimeout);
    options_.keyringWaitHintDelay = std::chrono::milliseconds(300);
    // While the keyring keeps a call waiting past the delay the window says so, until the call ends.
    const std::vector<std::string> hintedFailure{"waitingForKeyring=true", "waitingForKeyring=false",
                                                 "notice=" + missingText};
    launch();
    {
        // The restore step waits for the keyring without holding up the main thread.
        MainThreadTicker ticker{main_.executor()};
        check(waitUntil([this] { return !log_.values(Property::waitingForKeyring).empty(); }), "hint shown");
        // Checked right after the hint appears: the model is still loading at that point.
        check(onMain([this] { return model_->accessState() == VORNEAccessState::loading; }), "hint while loading");
        check(waitUntil([this] { return model_->accessState() != VORNEAccessState::loading; }), "restored");
        check(onMain([this] { return model_->notice(); }) == missingText, "restore notice");
        check(log_.sequence({Property::waitingForKeyring, Property::notice}) == hintedFailure, "restore hint");
        // At least 25 ticks while restore waited shows the main thread kept running for about 500
        // ms.
        check(ticker.ticks() >= 25, "main thread free while restoring: " + std::to_string(ticker.ticks()) + " ticks");
    }
    // The log and a new ticker start clean, so the sign-out is measured on its own.
    log_.clear();
    MainThreadTicker ticker{main_.executor()};
    const auto before = std::chrono::steady_clock::now();
    onMain([this] { model_->signOut(); });
    check(waitUntil([this] { return !log_.values(Property::notice).empty(); }), "sign-out ended");
    const auto waited = std::chrono::steady_clock::now() - before;
    // With a 1500 ms timeout this requires at least 750 ms. A sign-out that failed at once without
    // calling the keyring would fall short.
    check(waited >= callTimeout / 2, "sign-out waited for the keyring");
    check(ticker.ticks() >= 25, "main thread free while signing out: " + std::to_string(ticker.ticks()) + " ticks");
    // Only a notice is logged, with no accessState entry, so a failed sign-out leaves the access
    // state where it was.
    check(log_.sequence({Property::notice, Property::accessState}) == std::vector<std::string>{"notice=" + missingText},
          "sign-out failure notice");
    check(log_.sequence({Property::waitingForKeyring, Property::notice}) == hintedFailure, "sign-out hint");
    // The model is shut down inside the child, before the caller ends the process with _Exit.
    shutdown();
}

void AppModelCloudTest::runLockedKeyringScenario(const std::function<void(bool, const std::string&)>& check) {
    const std::string lockedText = "Avainnipun käsittely epäonnistui: avainnippu on lukittu.";
    // A package on disk makes a failed save after sign-in land in offlineReady rather than
    // signedOut.
    storePackage(package(5, "2026-05-01"));
    answerLogin();
    answerWorkspaces(twoWorkspaces);
    launch();
    waitBootstrapped();
    signIn();
    check(onMain([this] { return model_->accessState() == VORNEAccessState::onlineReady; }), "signed in");
    // The collection is locked only after the first sign-in, so that sign-in saved the token. The
    // sign-out's removal is what hits the lock.
    lockDefaultCollection();

    // The removal fails: the session, the lists and the state stay.
    onMain([this] { model_->signOut(); });
    check(waitForNotice(lockedText), "sign-out notice");
    check(onMain([this] { return model_->accessState() == VORNEAccessState::onlineReady; }), "state kept");
    check(onMain([this] { return model_->workspaces().size() == 2; }), "workspaces kept");
    // One more request going out afterwards shows the model still holds the token after the failed
    // removal.
    const std::size_t requests = cloud_.received().size();
    loadWorkspacesAndWait();
    check(cloud_.received().size() == requests + 1, "credentials kept in the model");

    // A sign-in whose save fails: the vault's text, and the state by the packages on disk.
    log_.clear();
    signIn();
    check(onMain([this] { return model_->notice(); }) == lockedText, "sign-in notice");
    // The login succeeds, saving the token fails, and the lock's text replaces the progress notice
    // before the state drops to offline.
    check(log_.sequence({Property::notice, Property::accessState, Property::isWorking}) ==
              std::vector<std::string>{"isWorking=true", "notice=Kirjaudutaan BRAVIK Cloudiin…", "notice=" + lockedText,
                                       "accessState=offlineReady", "isWorking=false"},
          "sign-in order");
    // A failed save keeps the typed password, whereas a successful sign-in clears it (see
    // "password=" in the first test).
    check(onMain([this] { return model_->password(); }) == "salasana", "password kept");
    shutdown();
}

TEST_F(AppModelCloudTest, SignInSavesTheSessionAndListsTheWorkspaces) {
    answerLogin("token-1");
    answerWorkspaces(twoWorkspaces);
    launch();
    waitBootstrapped();
    log_.clear();

    // The user name's spaces and newline are trimmed before sending, while the password's spaces
    // are kept exactly.
    signIn("  crew@example.com \n", " pass word ");
    const auto requests = cloud_.received();
    ASSERT_EQ(requests.size(), 2u);
    const auto body = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(body["username"], "crew@example.com");
    EXPECT_EQ(body["email"], "crew@example.com");
    // The same trimmed name is sent under both "username" and "email".
    EXPECT_EQ(body["password"], " pass word ");
    // The workspaces request carries the token from the login reply in this header.
    EXPECT_EQ(requests[1].header("X-Velmor-Token"), "token-1");

    // The password is cleared once the login succeeds. The second isWorking=true is the workspace
    // load run inside the sign-in, which selects the first workspace, 3, and empties the show
    // list. The two final isWorking=false entries close the inner load and then the sign-in.
    EXPECT_THAT(log_.sequence({Property::accessState, Property::notice, Property::isWorking, Property::password,
                               Property::workspaces, Property::selectedWorkspaceID, Property::cloudShows}),
                ElementsAre("password= pass word ", "isWorking=true", "notice=Kirjaudutaan BRAVIK Cloudiin…",
                            "password=", "accessState=onlineReady", "isWorking=true", "workspaces=3,4",
                            "selectedWorkspaceID=3",
                            "cloudShows=", "notice=Valitse työtila ja synkronoi keikat paikallisiksi show-paketeiksi.",
                            "accessState=onlineReady", "isWorking=false", "isWorking=false"));
    EXPECT_EQ(vault_->load(), (StoredVorneCredentials{"token-1", "2030-01-01T00:00:00Z"}));
    // The model's user name keeps the text exactly as typed; only the request was trimmed.
    onMain([this] { EXPECT_EQ(model_->username(), "  crew@example.com \n"); });
}

// A blank user name is refused before any request. Each other case sends one login and ends
// signedOut, because no package is stored. In every case the vault stays empty.
TEST_F(AppModelCloudTest, SignInFailuresKeepTheVaultEmpty) {
    struct Case {
        std::string name;
        std::string user;
        CannedReply reply;
        std::string notice;
        bool requested;
    };
    const std::vector<Case> cases = {
        {"blank user name", " \t ", {200, "{}"}, "Anna sähköposti tai käyttäjänimi sekä salasana.", false},
        {"ok false",
         "crew",
         {200, R"({"ok":false,"token":"t","expires_at":"x"})"},
         "BRAVIK Cloud antoi virheellisen vastauksen.",
         true},
        {"empty token",
         "crew",
         {200, R"({"ok":true,"token":"","expires_at":"x"})"},
         "BRAVIK Cloud antoi virheellisen vastauksen.",
         true},
        {"refused", "crew", {401, R"({"error":"invalid_credentials"})"}, "Käyttäjänimi tai salasana on väärä.", true},
        {"missing token",
         "crew",
         {200, R"({"ok":true})"},
         "BRAVIK Cloudin vastausta ei voitu tulkita kohdassa vastauksen juuressa.",
         true},
    };
    launch();
    waitBootstrapped();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud_.answer("/api/auth/login", c.reply);
        const std::size_t requestsBefore = cloud_.received().size();
        // The log is cleared for each case, so the sequences below hold only that case's entries.
        log_.clear();
        onMain([&] {
            model_->setUsername(c.user);
            model_->setPassword("salasana");
            model_->signIn();
        });
        ASSERT_TRUE(waitForNotice(c.notice));
        if (c.requested) {
            ASSERT_TRUE(waitUntil([this] { return !model_->isWorking(); }));
            EXPECT_THAT(log_.sequence({Property::notice, Property::accessState, Property::isWorking}),
                        ElementsAre("isWorking=true", "notice=Kirjaudutaan BRAVIK Cloudiin…", "notice=" + c.notice,
                                    "accessState=signedOut", "isWorking=false"));
        } else {
            // The local refusal logs only its notice: no working flag and no change of state.
            EXPECT_THAT(log_.sequence({Property::notice, Property::accessState, Property::isWorking}),
                        ElementsAre("notice=" + c.notice));
        }
        // One login request per case that reached the cloud, none for the blank name.
        EXPECT_EQ(cloud_.received().size(), requestsBefore + (c.requested ? 1 : 0));
        EXPECT_EQ(vault_->load(), std::nullopt);
        // The typed password is kept after every kind of failure.
        onMain([this] { EXPECT_EQ(model_->password(), "salasana"); });
    }
}

// With packages on disk a failed sign-in leaves the offline view one step away, but a wrong name or
// password is put right where it was typed.
TEST_F(AppModelCloudTest, AFailedSignInWithPackagesOnDiskGoesOfflineUnlessTheCloudRefusedIt) {
    storePackage(package(5, "2026-05-01"));
    launch();
    waitBootstrapped();
    // A 500 with an HTML body goes offlineReady because a package is on disk. A 401 for wrong
    // credentials stays signedOut even so.
    const struct {
        CannedReply reply;
        std::string notice;
        VORNEAccessState state;
    } cases[] = {
        {{500, "<html>", "text/html"},
         "BRAVIK Cloudissa on häiriö. Yritä myöhemmin uudelleen.",
         VORNEAccessState::offlineReady},
        {{401, R"({"error":"invalid_credentials"})"},
         "Käyttäjänimi tai salasana on väärä.",
         VORNEAccessState::signedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notice);
        cloud_.answer("/api/auth/login", c.reply);
        onMain([this] {
            model_->setUsername("crew@example.com");
            model_->setPassword("salasana");
            model_->signIn();
        });
        ASSERT_TRUE(waitForNotice(c.notice));
        ASSERT_TRUE(waitUntil([this] { return !model_->isWorking(); }));
        onMain([&] {
            EXPECT_EQ(model_->accessState(), c.state);
            // The typed user name stays in the field after both kinds of failure.
            EXPECT_EQ(model_->username(), "crew@example.com");
        });
    }

    // "Synkronoi verkossa" then finds no credentials and shows the sign-in page, notice unchanged.
    onMain([this] { model_->useOfflineMode(); });
    const std::size_t requests = cloud_.received().size();
    log_.clear();
    loadWorkspacesAndWait(false);
    EXPECT_THAT(log_.sequence({Property::accessState, Property::notice, Property::isWorking}),
                ElementsAre("accessState=signedOut"));
    EXPECT_EQ(cloud_.received().size(), requests);
}

// A session the cloud no longer takes ends on whichever route it is refused, as signing out ends it;
// the show on disk and the running services carry on.
TEST_F(AppModelCloudTest, AnExpiredSessionEndsAsSigningOutDoesAndLeavesTheShowRunning) {
    const auto tonight = package(5, "2026-05-01");
    storePackage(tonight);
    answerWorkspaces(twoWorkspaces);
    cloud_.answerJson("/api/vorne/shows?workspace_id=3",
                      std::string{R"({"ok":true,"shows":[)"} + showJson(41, "Huominen") + "]}");
    const std::string expired = "Istunto on vanhentunut. Kirjaudu uudelleen.";
    const CannedReply refusal{401, R"({"error":"token_expired"})"};
    launch();
    waitBootstrapped();
    onMain([this] { model_->startLocalAgent(); });
    const std::uint16_t port = gignetPort();

    // The three routes that meet the 401 token_expired reply: the workspace list, the show list of
    // workspace 3, and the sync of show 41.
    const std::function<void()> routes[] = {
        [&] {
            cloud_.answer("/api/vorne/workspaces", refusal);
            onMain([this] { asio::co_spawn(model_->executor(), model_->loadWorkspaces(), asio::detached); });
        },
        [&] {
            cloud_.answer("/api/vorne/shows?workspace_id=3", refusal);
            onMain([this] { model_->loadShows(); });
        },
        [&] {
            cloud_.answer("/api/vorne/shows/41", refusal);
            VorneShow show;
            show.id = 41;
            show.title = "Huominen";
            onMain([show, this] { model_->synchronize(show); });
        },
    };
    for (std::size_t route = 0; route < std::size(routes); ++route) {
        SCOPED_TRACE(route);
        // A new token for each round, so every route starts from a fresh, saved session.
        answerLogin("token-" + std::to_string(route));
        answerWorkspaces(twoWorkspaces);
        signIn();
        ASSERT_TRUE(vault_->load().has_value());
        routes[route]();
        ASSERT_TRUE(waitForNotice(expired));
        ASSERT_TRUE(waitUntil([this] { return !model_->isWorking(); }));
        EXPECT_EQ(vault_->load(), std::nullopt);
        onMain([&] {
            EXPECT_EQ(model_->accessState(), VORNEAccessState::signedOut);
            EXPECT_TRUE(model_->workspaces().empty());
            EXPECT_TRUE(model_->cloudShows().empty());
            // The stored package, its selection and both services outlive the session.
            EXPECT_EQ(model_->cachedBundles().size(), 1u);
            EXPECT_EQ(model_->selectedBundleID(), tonight.bundleID);
            EXPECT_EQ(model_->localAgentStatus(), ServiceStatus::ready(port));
            EXPECT_EQ(model_->bravikCloudAgentStatus().kind(), ServiceStatus::Case::ready);
        });
        // No later call goes out with the dead token.
        const std::size_t requests = cloud_.received().size();
        // With the vault empty and the session dropped, a reload logs no request.
        loadWorkspacesAndWait(false);
        EXPECT_EQ(cloud_.received().size(), requests);
    }
}

TEST_F(AppModelCloudTest, WorkspaceSelectionIsKeptWhileListedAndMovesOtherwise) {
    answerLogin();
    answerWorkspaces(twoWorkspaces);
    launch();
    waitBootstrapped();
    signIn();
    // Workspace 4 is chosen by hand to check that a reload keeps a selection that is still listed.
    onMain([this] { model_->setSelectedWorkspaceID(4); });

    loadWorkspacesAndWait();
    onMain([this] { EXPECT_EQ(model_->selectedWorkspaceID(), 4); });

    // Workspace 4 is gone from this list, so the selection moves to the first entry, 7, even
    // though 3 is listed too.
    answerWorkspaces(R"([{"id":7,"name":"Uusi","city":""},{"id":3,"name":"Bändi","city":""}])");
    loadWorkspacesAndWait();
    onMain([this] {
        EXPECT_EQ(model_->selectedWorkspaceID(), 7);
        EXPECT_EQ(model_->selectedWorkspace()->name, "Uusi");
    });

    answerWorkspaces("[]");
    loadWorkspacesAndWait();
    onMain([this] {
        // An empty list clears the selection and sets the notice, while the access state stays
        // online.
        EXPECT_EQ(model_->selectedWorkspaceID(), std::nullopt);
        EXPECT_EQ(model_->notice(), "Tilillä ei ole VORNE-käyttöön oikeutettua bändityötilaa.");
        EXPECT_EQ(model_->accessState(), VORNEAccessState::onlineReady);
    });

    // A failing request with credentials held goes offline and keeps the lists.
    answerWorkspaces(twoWorkspaces);
    // A fresh list after the selection was cleared picks the first entry, 3. The failing load
    // below has to keep it.
    loadWorkspacesAndWait();
    cloud_.answer("/api/vorne/workspaces", {503, R"({"error":"maintenance"})"});
    log_.clear();
    loadWorkspacesAndWait();
    // A 503 with credentials held moves the state to offlineReady and sets the failure notice,
    // with no workspaces or selectedWorkspaceID entry, so the lists are not touched.
    EXPECT_THAT(log_.sequence({Property::accessState, Property::notice, Property::isWorking, Property::workspaces,
                               Property::selectedWorkspaceID}),
                ElementsAre("isWorking=true", "accessState=offlineReady",
                            "notice=Synkronointi ei onnistunut. BRAVIK Cloudissa on häiriö. Yritä myöhemmin uudelleen.",
                            "isWorking=false"));
    onMain([this] {
        EXPECT_EQ(model_->workspaces().size(), 2u);
        EXPECT_EQ(model_->selectedWorkspaceID(), 3);
    });
}

TEST_F(AppModelCloudTest, OfflineModeAndShowList) {
    launch();
    waitBootstrapped();
    onMain([this] {
        // Before any sign-in, each operation stops at a guard notice and never turns the working
        // flag on.
        model_->useOfflineMode();
        EXPECT_EQ(model_->accessState(), VORNEAccessState::offlineReady);
        EXPECT_EQ(model_->notice(), "Tällä tietokoneella ei ole vielä synkronoitua show-pakettia.");
        model_->loadShows();
        EXPECT_EQ(model_->notice(), "Valitse ensin bändityötila.");
        model_->synchronize(VorneShow{});
        EXPECT_EQ(model_->notice(), "Valitse työtila ennen synkronointia.");
        EXPECT_FALSE(model_->isWorking());
    });

    answerLogin();
    answerWorkspaces(twoWorkspaces);
    signIn();
    cloud_.answerJson("/api/vorne/shows?workspace_id=3",
                      R"({"ok":true,"shows":[)" + showJson(42, "Kevät") + "," + showJson(43, "Syys") + "]}");
    onMain([this] {
        // The progress notice and the working flag are set synchronously inside loadShows(),
        // before any reply arrives.
        model_->loadShows();
        EXPECT_EQ(model_->notice(), "Haetaan keikat työtilasta Bändi…");
        EXPECT_TRUE(model_->isWorking());
    });
    ASSERT_TRUE(waitForNotice("Valitse keikka paikalliseksi show-paketiksi."));
    onMain([this] {
        EXPECT_FALSE(model_->isWorking());
        EXPECT_EQ(model_->cloudShows().size(), 2u);
    });

    // A 404 leaves the two shows listed before in place.
    cloud_.answer("/api/vorne/shows?workspace_id=3", {404, R"({"error":"not_found"})"});
    onMain([this] { model_->loadShows(); });
    ASSERT_TRUE(waitForNotice(
        "Keikkojen haku ei onnistunut. Pyydettyä tietoa ei löytynyt BRAVIK Cloudista. Se on ehkä poistettu."));
    onMain([this] {
        EXPECT_FALSE(model_->isWorking());
        EXPECT_EQ(model_->cloudShows().size(), 2u);
    });

    // An empty show list gets a notice of its own.
    cloud_.answerJson("/api/vorne/shows?workspace_id=3", R"({"ok":true,"shows":[]})");
    onMain([this] { model_->loadShows(); });
    ASSERT_TRUE(waitForNotice("Työtilassa ei ole synkronoitavia keikkoja."));
    onMain([this] {
        model_->useOfflineMode();
        EXPECT_EQ(model_->accessState(), VORNEAccessState::offlineReady);
    });
}

// The first "show.ack" the peer reads; an empty object when the link closed first.
nlohmann::json nextAck(LanPeer& peer) {
    // Up to 20 messages are read, skipping anything that is not an acknowledgement. A null message
    // means the link closed, and the empty object then makes the callers' value() defaults apply.
    for (int read = 0; read < 20; ++read) {
        auto message = peer.readMessage();
        if (message.is_null()) return nlohmann::json::object();
        if (message.value("type", "") == "show.ack") return message;
    }
    return nlohmann::json::object();
}

// Tomorrow's gig synced during tonight's changeover is stored and listed, and tonight's show runs on
// untouched: same selection, same link, its peers still paired.
TEST_F(AppModelCloudTest, ASyncOfAnotherGigLeavesTheRunningShowAndItsLinkAlone) {
    const auto tonight = package(5, "2026-05-01");
    storePackage(tonight);
    const RunningLink link = signInWithTheLinkRunning(41, "Huominen");
    const std::uint16_t port = link.port;
    const std::string code = link.code;
    LanPeer master(port);
    // Two peers join with the pairing code, one as "tolv" and one as "vask". The vask peer stays
    // connected only to show whether the sync drops it.
    ASSERT_TRUE(master.join(code, "tolv"));
    LanPeer vask(port);
    ASSERT_TRUE(vask.join(code, "vask"));
    ASSERT_TRUE(master.sendLine(writeCompact(toJson(peerEnvelope(5, 4, "tolv-ipad")))));
    // The first state the link takes is acknowledged with server revision 1.
    EXPECT_EQ(nextAck(master).value("server_revision", 0), 1);

    VorneShow tomorrow;
    tomorrow.id = 41;
    tomorrow.title = "Huominen";
    onMain([&] { model_->synchronize(tomorrow); });
    ASSERT_TRUE(waitForNotice("Show-paketti tallennettu tälle tietokoneelle. Se toimii ilman internetiä."));
    onMain([&] {
        EXPECT_EQ(model_->cachedBundles().size(), 2u);
        // The sync adds a second package but keeps package 5 selected, and the agent stays on the
        // same port.
        EXPECT_EQ(model_->selectedBundleID(), tonight.bundleID);
        EXPECT_EQ(model_->localAgentStatus(), ServiceStatus::ready(port));
    });
    // Both peers are still paired: the master's next state is taken and relayed.
    ASSERT_TRUE(master.sendLine(writeCompact(toJson(peerEnvelope(5, 5, "tolv-ipad")))));
    const auto ack = nextAck(master);
    EXPECT_EQ(ack.value("accepted", false), true);
    // Revision 2 shows that the same link took this state after the sync.
    EXPECT_EQ(ack.value("server_revision", 0), 2);
    // False means the vask peer was not disconnected within 200 ms.
    EXPECT_FALSE(vask.waitClosed(std::chrono::milliseconds(200)));
    ASSERT_TRUE(waitUntil([this] { return model_->liveState().revision == 2; }));
}

// The engine's thread, run by the test: envelopes stay in the engine until the test lets them go.
// Before it goes, the model that uses it is shut down.
class HeldEngineThread {
public:
    // The io_context is run only once letGo() is called, so work posted to executor() waits until
    // then.
    explicit HeldEngineThread(std::function<void()> shutdownModel) : shutdownModel_(std::move(shutdownModel)) {}
    ~HeldEngineThread() {
        // The engine is released before the model shuts down, so a shutdown that waits for its
        // queued work can finish. The guard is then dropped so run() returns, and the thread can
        // be joined.
        letGo();
        shutdownModel_();
        work_.reset();
        thread_.join();
    }
    HeldEngineThread(const HeldEngineThread&) = delete;
    HeldEngineThread& operator=(const HeldEngineThread&) = delete;

    asio::any_io_executor executor() { return io_.get_executor(); }
    void letGo() {
        // The joinable check makes letGo() safe to call twice, for instance by the test and again
        // by the destructor.
        if (!thread_.joinable()) thread_ = std::thread([this] { io_.run(); });
    }

private:
    std::function<void()> shutdownModel_;
    asio::io_context io_;
    // The guard keeps run() from returning while the queue is empty.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
};

// A restart of the link waits for the state the engine is storing: it is acknowledged to its master
// on the old link, and the window and the new link start from it.
TEST_F(AppModelCloudTest, ARestartForANewPackageLosesNoStateUnderWay) {
    // The engine's destructor shuts the model down, and it is declared first, so it is destroyed
    // last, after every peer below.
    HeldEngineThread engine{[this] { shutdown(); }};
    options_.liveStateExecutor = engine.executor();
    storePackage(package(5, "2026-05-01"));
    const RunningLink link = signInWithTheLinkRunning(5, "Tänään");
    const std::uint16_t port = link.port;
    const std::string code = link.code;
    LanPeer master(port);
    ASSERT_TRUE(master.join(code, "tolv"));
    ASSERT_TRUE(master.sendLine(writeCompact(toJson(peerEnvelope(5, 1, "tolv-ipad")))));
    // Long enough for the envelope to reach the engine's queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    VorneShow show;
    show.id = 5;
    show.title = "Tänään";
    // A sync of show 5, the package the link serves, restarts the link, and the restart waits for
    // the held state.
    onMain([&] { model_->synchronize(show); });
    const std::string saved = "Show-paketti tallennettu tälle tietokoneelle. Se toimii ilman internetiä.";
    // The restart does not go ahead while the engine still holds the state.
    EXPECT_FALSE(waitUntil([&] { return model_->notice() == saved; }, std::chrono::milliseconds(1500)));
    // A state sent while the restart waits is not taken in by the link about to go: at most its
    // sender hears that it was refused.
    ASSERT_TRUE(master.sendLine(writeCompact(toJson(peerEnvelope(5, 2, "tolv-ipad")))));
    engine.letGo();
    const auto ack = nextAck(master);
    EXPECT_EQ(ack.value("accepted", false), true);
    // Once released, the held envelope is acknowledged as accepted at revision 1.
    EXPECT_EQ(ack.value("server_revision", 0), 1);
    // Lines are read until the old link closes. Every further acknowledgement must be a refusal
    // that still reports revision 1.
    while (const auto line = master.readLine()) {
        // Parsing without exceptions turns a bad line into a value that the object check skips.
        const auto message = nlohmann::json::parse(*line, nullptr, false);
        if (message.is_object() && message.value("type", "") == "show.ack") {
            EXPECT_EQ(message.value("accepted", true), false) << *line;
            EXPECT_EQ(message.value("server_revision", 0), 1) << *line;
        }
    }
    ASSERT_TRUE(waitForNotice(saved));
    // The held state reached storage, and the window reads it too.
    EXPECT_EQ(storedLiveState(5).revision, 1);
    onMain([this] { EXPECT_EQ(model_->liveState().revision, 1); });

    // The new link serves it: the master's next state counts on from it.
    LanPeer again(gignetPort());
    ASSERT_TRUE(again.join(code, "tolv"));
    ASSERT_TRUE(again.sendLine(writeCompact(toJson(peerEnvelope(5, 3, "tolv-ipad")))));
    // The new link continues from revision 1, so the next state is acknowledged as 2.
    EXPECT_EQ(nextAck(again).value("server_revision", 0), 2);
}

TEST_F(AppModelCloudTest, ASyncOfTheShowTheLinkServesRestartsItForTheNewPackage) {
    const auto old = package(5, "2026-05-01");
    storePackage(old);
    LiveShowState stored = LiveShowState::initial;
    // The stored state starts at revision 11, so the test can show that the new link starts from
    // it rather than from the initial state.
    stored.revision = 11;
    storeLiveState(stored, 5);
    const RunningLink link = signInWithTheLinkRunning(5, "Kevät");
    const std::uint16_t firstPort = link.port;
    const std::string code = link.code;
    LanPeer peer(firstPort);
    ASSERT_TRUE(peer.join(code, "tolv"));

    log_.clear();
    onMain([this] {
        VorneShow show;
        show.id = 5;
        show.title = "Kevät";
        model_->synchronize(show);
        EXPECT_EQ(model_->notice(), "Synkronoidaan Kevät…");
    });
    ASSERT_TRUE(waitForNotice("Show-paketti tallennettu tälle tietokoneelle. Se toimii ilman internetiä."));
    // The peer of the old link is dropped; the new link serves the new package with its stored state.
    EXPECT_TRUE(peer.waitClosed());
    const std::uint16_t port = gignetPort();
    onMain([&] {
        EXPECT_FALSE(model_->isWorking());
        ASSERT_EQ(model_->cachedBundles().size(), 1u);
        ASSERT_TRUE(model_->selectedBundle());
        EXPECT_EQ(model_->selectedBundle()->show.id, 5);
        // The same show, synced again, gets a new bundleID.
        EXPECT_NE(model_->selectedBundle()->bundleID, old.bundleID);
        EXPECT_EQ(model_->liveState().revision, 11);
    });
    EXPECT_THAT(log_.sequence({Property::notice, Property::localAgentStatus, Property::cachedBundles,
                               Property::selectedBundleID, Property::liveState}),
                ::testing::IsSupersetOf(std::vector<std::string>{"localAgentStatus=stopped", "cachedBundles=5",
                                                                 "liveState=revision 11", "localAgentStatus=starting",
                                                                 "localAgentStatus=ready:" + std::to_string(port)}));
    const auto sequence = log_.sequence({Property::notice, Property::localAgentStatus, Property::cachedBundles});
    // An entry missing from the sequence gets the sequence's length as its position.
    const auto position = [&](const std::string& entry) {
        return std::find(sequence.begin(), sequence.end(), entry) - sequence.begin();
    };
    // The link is stopped before the package list changes, and the startup notice comes only after
    // it, so the new link starts on the new package.
    EXPECT_LT(position("localAgentStatus=stopped"), position("cachedBundles=5"));
    EXPECT_LT(position("cachedBundles=5"),
              position("notice=BRAVIK Cloud Server käynnistyy. TOLV ja VASK käyttävät paritettua Gignetiä; "
                       "paikallinen ORMI ja mikserisilta käyttävät tämän tietokoneen HTTP-rajapintaa."));

    LanPeer again(port);
    ASSERT_TRUE(again.join(code, "tolv"));
    // The stored state is at revision 11, so a first master must count past it.
    auto envelope = peerEnvelope(5, 12, "tolv-ipad");
    ASSERT_TRUE(again.sendLine(writeCompact(toJson(envelope))));
    const auto ack = again.readMessage();
    EXPECT_EQ(ack["type"], "show.ack");
    EXPECT_EQ(ack["accepted"], true);
    EXPECT_EQ(ack["server_revision"], 12);
    ASSERT_TRUE(waitForNotice("BRAVIK Cloud Server vastaanotti tilan laitteelta tolv-ipad."));
}

TEST_F(AppModelCloudTest, ASyncWhileTheLinkIsStoppedLeavesItStoppedAndAFailedSyncChangesNothing) {
    answerLogin();
    answerWorkspaces(twoWorkspaces);
    cloud_.answerJson("/api/vorne/shows/42", oneShowReply(42, "Kevät"));
    launch();
    waitBootstrapped();
    signIn();
    VorneShow show;
    show.id = 42;
    show.title = "Kevät";
    onMain([&] { model_->synchronize(show); });
    ASSERT_TRUE(waitForNotice("Show-paketti tallennettu tälle tietokoneelle. Se toimii ilman internetiä."));
    const auto first = onMain([this] { return *model_->selectedBundleID(); });
    // The link was never started here, and a sync does not start it.
    onMain([this] { EXPECT_EQ(model_->localAgentStatus(), ServiceStatus::stopped()); });

    // Again: the file is replaced, with a new package id that is selected.
    onMain([&] { model_->synchronize(show); });
    ASSERT_TRUE(waitForNotice("Show-paketti tallennettu tälle tietokoneelle. Se toimii ilman internetiä."));
    onMain([&] {
        EXPECT_EQ(model_->cachedBundles().size(), 1u);
        EXPECT_NE(*model_->selectedBundleID(), first);
        EXPECT_EQ(model_->selectedBundle()->show.id, 42);
    });

    // A reply for another show is stored under its own id; the show in use stays selected.
    const auto selected = onMain([this] { return model_->selectedBundleID(); });
    // The reply for path 50 describes show 51, and the package is stored under the reply's id, so
    // there are two packages and show 42 stays selected.
    cloud_.answerJson("/api/vorne/shows/50", oneShowReply(51, "Vaihtunut"));
    show.id = 50;
    onMain([&] { model_->synchronize(show); });
    ASSERT_TRUE(waitForNotice("Show-paketti tallennettu tälle tietokoneelle. Se toimii ilman internetiä."));
    onMain([&] {
        EXPECT_EQ(model_->cachedBundles().size(), 2u);
        EXPECT_EQ(model_->selectedBundleID(), selected);
    });

    const auto before = onMain([this] { return model_->cachedBundles(); });
    // A 500 on the sync leaves both the package list and the selection exactly as they were.
    cloud_.answer("/api/vorne/shows/60", {500, R"({"error":"boom"})"});
    show.id = 60;
    onMain([&] { model_->synchronize(show); });
    ASSERT_TRUE(waitForNotice("Synkronointi ei onnistunut. BRAVIK Cloudissa on häiriö. Yritä myöhemmin uudelleen."));
    onMain([&] {
        EXPECT_FALSE(model_->isWorking());
        EXPECT_EQ(model_->cachedBundles(), before);
        EXPECT_EQ(model_->selectedBundleID(), selected);
    });
}

// A package that cannot be written is told in the product's words, without the file system's
// English or the file's path; the package before it stays.
TEST_F(AppModelCloudTest, APackageThatCannotBeStoredSaysWhyInFinnish) {
    const auto before = package(5, "2026-05-01");
    storePackage(before);
    answerLogin();
    answerWorkspaces(twoWorkspaces);
    cloud_.answerJson("/api/vorne/shows/7", oneShowReply(7, "Kesä"));
    // A folder where the package's file goes: nothing can take its place.
    std::filesystem::create_directories(root_ / "store" / "show-bundles" / "show-7.json" / "inside");
    launch();
    waitBootstrapped();
    signIn();
    VorneShow show;
    show.id = 7;
    show.title = "Kesä";
    onMain([&] { model_->synchronize(show); });
    // rfind with position 0 acts as a starts-with test on the notice.
    ASSERT_TRUE(waitUntil([this] { return model_->notice().rfind("Synkronointi ei onnistunut. ", 0) == 0; }));
    onMain([&] {
        EXPECT_EQ(model_->notice(),
                  "Synkronointi ei onnistunut. Show-pakettia ei voitu tallentaa, koska tiedoston paikalla on kansio.");
        // The package stored before the failed sync is still there and still selected.
        EXPECT_EQ(model_->cachedBundles().size(), 1u);
        EXPECT_EQ(model_->selectedBundleID(), before.bundleID);
    });
}

TEST_F(AppModelCloudTest, SignOutKeepsPackagesAndServices) {
    storePackage(package(5, "2026-05-01"));
    answerLogin();
    answerWorkspaces(twoWorkspaces);
    launch();
    waitBootstrapped();
    signIn();
    onMain([this] { model_->startLocalAgent(); });
    const std::uint16_t port = gignetPort();
    log_.clear();
    onMain([this] { model_->signOut(); });
    ASSERT_TRUE(waitUntil([this] { return model_->accessState() == VORNEAccessState::signedOut; }));
    onMain([this, port] {
        EXPECT_EQ(model_->accessState(), VORNEAccessState::signedOut);
        EXPECT_TRUE(model_->workspaces().empty());
        EXPECT_TRUE(model_->cloudShows().empty());
        EXPECT_EQ(model_->cachedBundles().size(), 1u);
        EXPECT_TRUE(model_->selectedBundle());
        // Signing out keeps the selected workspace id, even though the workspace list is emptied.
        EXPECT_EQ(model_->selectedWorkspaceID(), 3);
        EXPECT_EQ(model_->localAgentStatus(), ServiceStatus::ready(port));
        EXPECT_EQ(model_->bravikCloudAgentStatus().kind(), ServiceStatus::Case::ready);
    });
    // Sign-out logs only the emptied lists and the state. No notice entry is logged.
    EXPECT_THAT(log_.sequence({Property::workspaces, Property::cloudShows, Property::accessState, Property::notice}),
                ElementsAre("workspaces=", "cloudShows=", "accessState=signedOut"));
    EXPECT_EQ(vault_->load(), std::nullopt);
    const std::size_t requests = cloud_.received().size();
    // No credentials are left, so the reload sends no request.
    loadWorkspacesAndWait(false);
    EXPECT_EQ(cloud_.received().size(), requests);
    onMain([this] { EXPECT_EQ(model_->accessState(), VORNEAccessState::signedOut); });
}

// Runs in a child process whose session bus is a private keyring of its own, so that locking it
// disturbs no other test. Exits with the number of failed checks.
[[noreturn]] void lockedKeyringScenario(AppModelCloudTest& test) {
    // Each failed check prints its text to stderr and adds one to the count that becomes the exit
    // code, so 0 means every check held.
    int failures = 0;
    const auto check = [&](bool ok, const std::string& what) {
        if (!ok) {
            std::fprintf(stderr, "failed: %s\n", what.c_str());
            ++failures;
        }
    };
    {
        // The scope ends before _Exit so that the keyring's destructor still runs.
        PrivateSecretService keyring;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str(), 1);
        // The vault in this scenario reaches the private bus through the variable set just above;
        // setenv's final argument overwrites any existing value.
        test.runLockedKeyringScenario(check);
    }
    std::fflush(stderr);
    // _Exit runs no destructors or atexit handlers and does not flush stdio, which is why stderr
    // is flushed first.
    std::_Exit(failures);
}

// The same in a child process whose session bus has a Secret Service that never answers.
[[noreturn]] void silentKeyringScenario(AppModelCloudTest& test) {
    int failures = 0;
    const auto check = [&](bool ok, const std::string& what) {
        if (!ok) {
            std::fprintf(stderr, "failed: %s\n", what.c_str());
            ++failures;
        }
    };
    {
        // The private bus owns the name org.freedesktop.secrets through an owner that never
        // replies, so every vault call has to time out.
        PrivateBus bus;
        SilentNameOwner keyring{bus.address(), "org.freedesktop.secrets"};
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        test.runSilentKeyringScenario(check);
    }
    // Only once the bus is gone: _Exit runs no destructor, and its daemon would outlive the test.
    std::fflush(stderr);
    std::_Exit(failures);
}

TEST_F(AppModelCloudTest, AKeyringThatNeverAnswersNeverHoldsUpTheMainThread) {
    // The threadsafe style runs the child as a fresh run of the test binary rather than forking
    // this process, whose model and pools have threads of their own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Passing needs exit code 0, meaning no failed checks. The failed checks appear in the child's
    // stderr.
    EXPECT_EXIT(silentKeyringScenario(*this), ::testing::ExitedWithCode(0), "");
}

TEST_F(AppModelCloudTest, ALockedKeyringFailsSignInAndSignOutWithTheVaultText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(lockedKeyringScenario(*this), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace vorne::testing
