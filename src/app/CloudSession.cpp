#include "app/CloudSession.hpp"

#include "app/BravikCloudClient.hpp"
#include "app/KeyringWait.hpp"
#include "app/PublishedState.hpp"
#include "model/LocalShowEngine.hpp"
#include "model/OfflineShowStore.hpp"
#include "support/Outcome.hpp"
#include "support/Text.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <utility>

namespace vorne {

namespace {

constexpr const char* firstSyncNotice = "Kirjaudu verkossa ja synkkaa ensimmäinen keikka tälle tietokoneelle.";
constexpr const char* packagesReadyNotice = "Paikalliset show-paketit ovat valmiina ilman internetiä.";

constexpr const char* emptyFieldsNotice = "Anna sähköposti tai käyttäjänimi sekä salasana.";
constexpr const char* signingInNotice = "Kirjaudutaan BRAVIK Cloudiin…";
constexpr const char* noWorkspacesNotice = "Tilillä ei ole VORNE-käyttöön oikeutettua bändityötilaa.";
constexpr const char* chooseWorkspaceNotice = "Valitse työtila ja synkkaa keikat paikallisiksi show-paketeiksi.";
constexpr const char* workspacesFailedPrefix = "Pilvisynkka ei onnistunut. ";
constexpr const char* offlineWithoutPackagesNotice = "Tällä tietokoneella ei ole vielä synkattua show-pakettia.";
constexpr const char* offlineNotice = "Offline-tila käytössä. VORNE ei tarvitse internetyhteyttä.";
constexpr const char* noWorkspaceForShowsNotice = "Valitse ensin bändityötila.";
constexpr const char* loadingShowsPrefix = "Haetaan keikat työtilasta ";
constexpr const char* noShowsNotice = "Työtilassa ei ole synkattavia keikkoja.";
constexpr const char* chooseShowNotice = "Valitse keikka paikalliseksi show-paketiksi.";
constexpr const char* showsFailedPrefix = "Keikkojen haku ei onnistunut. ";
constexpr const char* noWorkspaceForSyncNotice = "Valitse työtila ennen synkkausta.";
constexpr const char* synchronizingPrefix = "Synkataan ";
constexpr const char* packageSavedNotice = "Show-paketti tallennettu tälle tietokoneelle. Se toimii ilman internetiä.";
constexpr const char* syncFailedPrefix = "Synkkaus ei onnistunut. ";

} // namespace

#define PUBLISH(property, value) VORNE_PUBLISH(*published_, property, value)

// A synchronized show as saved: the summaries of the packages now stored, the saved one when it is
// the show that was asked for, and the stored show's live state.
struct CloudSession::Synchronized {
    std::vector<OfflineShowPackageManifest> bundles;
    std::vector<std::string> setAsideNotices;
    std::shared_ptr<const OfflineShowBundle> saved;
    std::optional<Uuid> savedID;
    OfflineShowStore::LiveStateReading live;
};

CloudSession::CloudSession(asio::any_io_executor main, std::shared_ptr<PublishedState> published,
                           std::shared_ptr<CredentialsVault> vault, std::shared_ptr<KeyringWait> keyring,
                           std::shared_ptr<OfflineShowStore> store, std::shared_ptr<LocalShowEngine> engine,
                           std::shared_ptr<BravikCloudClient> cloud, CloudSessionOwner owner)
    : main_(std::move(main)), published_(std::move(published)), vault_(std::move(vault)),
      keyring_(std::move(keyring)), store_(std::move(store)), engine_(std::move(engine)), cloud_(std::move(cloud)),
      owner_(std::move(owner)) {}

template <class T>
asio::awaitable<Outcome<T>> CloudSession::keyringOutcome(asio::awaitable<T> call) {
    const auto watch = keyring_->watch();
    co_return co_await outcomeOf(std::move(call));
}

asio::awaitable<void> CloudSession::restore() {
    const auto self = shared_from_this();
    PublishedState& p = *published_;
    // Any failure here leaves the window signed out with its text.
    auto fail = [&](const std::string& text) {
        PUBLISH(accessState, VORNEAccessState::signedOut);
        PUBLISH(notice, text);
    };

    // Summaries only: the first package alone is decoded, to be shown and served.
    auto list = co_await outcomeOf(store_->packageList());
    if (list.failed()) {
        fail(list.failureText());
        co_return;
    }
    // Told last, so that they stay in view: the show goes on, but not with everything it had.
    std::vector<std::string> setAside = std::move(list.value().setAsideNotices);
    PUBLISH(cachedBundles, std::move(list.value().manifests));
    std::optional<Uuid> first;
    if (!p.cachedBundles.empty()) {
        const auto& manifest = p.cachedBundles.front();
        auto opened = co_await outcomeOf(store_->openBundle(manifest.id));
        if (opened.failed()) {
            setAside.push_back(opened.failureText());
        } else {
            first = manifest.bundleID;
            PUBLISH(openBundle, std::move(opened.value()));
        }
    }
    PUBLISH(selectedBundleID, first);

    if (const auto showID = p.selectedShowID()) {
        auto live = co_await outcomeOf(engine_->state(*showID));
        if (live.failed()) {
            fail(live.failureText());
            co_return;
        }
        PUBLISH(liveState, std::move(live.value().state));
        if (auto& notice = live.value().setAsideNotice) setAside.push_back(std::move(*notice));
    }

    auto stored = co_await keyringOutcome(vault_->asyncLoad());
    if (stored.failed()) {
        fail(stored.failureText());
        co_return;
    }
    credentials_ = std::move(stored.value());

    if (credentials_) {
        PUBLISH(accessState, VORNEAccessState::offlineReady);
        PUBLISH(notice, p.cachedBundles.empty() ? firstSyncNotice : packagesReadyNotice);
    } else {
        PUBLISH(accessState, VORNEAccessState::signedOut);
    }
    for (const auto& text : setAside) PUBLISH(notice, text);
}

asio::awaitable<StoredVorneCredentials> CloudSession::logIn(std::string login, std::string password) {
    const BravikSession session = co_await cloud_->login(login, password);
    if (!session.ok || session.token.empty()) throw BravikCloudError::invalidResponse();
    StoredVorneCredentials record{session.token, session.expiresAt};
    {
        const auto watch = keyring_->watch();
        co_await vault_->asyncSave(record);
    }
    co_return record;
}

void CloudSession::signIn() {
    PublishedState& p = *published_;
    std::string login = trimmedWhitespace(p.username);
    std::string password = p.password;
    if (login.empty() || password.empty()) {
        PUBLISH(notice, emptyFieldsNotice);
        return;
    }
    PUBLISH(isWorking, true);
    PUBLISH(notice, signingInNotice);

    auto task = [](std::shared_ptr<CloudSession> self, [[maybe_unused]] std::shared_ptr<const void> owner,
                   std::string login, std::string password) -> asio::awaitable<void> {
        auto record = co_await outcomeOf(self->logIn(std::move(login), std::move(password)));
        PublishedState& published = *self->published_;
        if (record.failed()) {
            VORNE_PUBLISH(published, notice, record.failureText());
            VORNE_PUBLISH(published, accessState,
                          published.cachedBundles.empty() ? VORNEAccessState::signedOut
                                                          : VORNEAccessState::offlineReady);
            VORNE_PUBLISH(published, isWorking, false);
            co_return;
        }
        self->credentials_ = std::move(record.value());
        VORNE_PUBLISH(published, password, std::string());
        VORNE_PUBLISH(published, accessState, VORNEAccessState::onlineReady);
        co_await self->loadWorkspaces();
        VORNE_PUBLISH(published, isWorking, false);
    };
    asio::co_spawn(main_, task(shared_from_this(), owner_.hold(), std::move(login), std::move(password)), asio::detached);
}

asio::awaitable<void> CloudSession::loadWorkspaces() {
    const auto self = shared_from_this();
    PublishedState& p = *published_;
    if (!credentials_) {
        PUBLISH(accessState, VORNEAccessState::signedOut);
        co_return;
    }
    PUBLISH(isWorking, true);

    auto list = co_await outcomeOf(cloud_->workspaces(credentials_->token));
    if (list.failed()) {
        // Credentials may have gone while the request ran (a sign-out in between).
        PUBLISH(accessState, credentials_ ? VORNEAccessState::offlineReady : VORNEAccessState::signedOut);
        PUBLISH(notice, workspacesFailedPrefix + list.failureText());
        PUBLISH(isWorking, false);
        co_return;
    }

    PUBLISH(workspaces, std::move(list.value()));
    const bool stillListed =
        p.selectedWorkspaceID && std::any_of(p.workspaces.begin(), p.workspaces.end(), [&](const BandWorkspace& w) {
            return w.id == *p.selectedWorkspaceID;
        });
    if (!stillListed) {
        std::optional<std::int64_t> first;
        if (!p.workspaces.empty()) first = p.workspaces.front().id;
        PUBLISH(selectedWorkspaceID, first);
    }
    PUBLISH(cloudShows, std::vector<VorneShow>());
    PUBLISH(notice, p.workspaces.empty() ? noWorkspacesNotice : chooseWorkspaceNotice);
    PUBLISH(accessState, VORNEAccessState::onlineReady);
    PUBLISH(isWorking, false);
}

void CloudSession::useOfflineMode() {
    PUBLISH(accessState, VORNEAccessState::offlineReady);
    PUBLISH(notice, published_->cachedBundles.empty() ? offlineWithoutPackagesNotice : offlineNotice);
}

void CloudSession::loadShows() {
    const auto workspace = published_->selectedWorkspace();
    if (!workspace || !credentials_) {
        PUBLISH(notice, noWorkspaceForShowsNotice);
        return;
    }
    PUBLISH(isWorking, true);
    PUBLISH(notice, loadingShowsPrefix + workspace->name + "…");

    auto task = [](std::shared_ptr<CloudSession> self, [[maybe_unused]] std::shared_ptr<const void> owner,
                   BandWorkspace workspace, std::string token) -> asio::awaitable<void> {
        PublishedState& published = *self->published_;
        auto shows = co_await outcomeOf(self->cloud_->shows(workspace.id, token));
        if (shows.failed()) {
            VORNE_PUBLISH(published, notice, showsFailedPrefix + shows.failureText());
            VORNE_PUBLISH(published, isWorking, false);
            co_return;
        }
        VORNE_PUBLISH(published, cloudShows, std::move(shows.value()));
        VORNE_PUBLISH(published, notice, published.cloudShows.empty() ? noShowsNotice : chooseShowNotice);
        VORNE_PUBLISH(published, isWorking, false);
    };
    asio::co_spawn(main_, task(shared_from_this(), owner_.hold(), *workspace, credentials_->token), asio::detached);
}

asio::awaitable<CloudSession::Synchronized> CloudSession::download(std::string token, VorneShow show,
                                                                   BandWorkspace workspace) {
    Synchronized saved;
    OfflineShowBundle bundle = co_await cloud_->synchronize(show.id, workspace, token);
    const std::int64_t storedShowID = bundle.show.id;
    // Only the stored package is touched: the others keep their summaries, and none is decoded.
    auto stored = std::make_shared<const OfflineShowBundle>(std::move(bundle));
    co_await store_->saveBundle(*stored);
    auto list = co_await store_->packageList();
    saved.bundles = std::move(list.manifests);
    saved.setAsideNotices = std::move(list.setAsideNotices);
    // The package of the show that was asked for; a reply for another show selects none.
    const bool listed = std::any_of(saved.bundles.begin(), saved.bundles.end(),
                                    [&](const OfflineShowPackageManifest& m) { return m.bundleID == stored->bundleID; });
    if (storedShowID == show.id && listed) {
        saved.savedID = stored->bundleID;
        saved.saved = std::move(stored);
    }
    saved.live = co_await engine_->state(storedShowID);
    co_return saved;
}

void CloudSession::synchronize(const VorneShow& show) {
    const auto workspace = published_->selectedWorkspace();
    if (!workspace || !credentials_) {
        PUBLISH(notice, noWorkspaceForSyncNotice);
        return;
    }
    PUBLISH(isWorking, true);
    PUBLISH(synchronizingShowID, show.id);
    PUBLISH(notice, synchronizingPrefix + show.title + "…");
    const bool linkRan = owner_.linkRuns();

    auto task = [](std::shared_ptr<CloudSession> self, [[maybe_unused]] std::shared_ptr<const void> owner,
                   std::string token, VorneShow show, BandWorkspace workspace,
                   bool linkRan) -> asio::awaitable<void> {
        PublishedState& published = *self->published_;
        auto saved = co_await outcomeOf(self->download(std::move(token), std::move(show), std::move(workspace)));
        if (saved.failed()) {
            VORNE_PUBLISH(published, notice, syncFailedPrefix + saved.failureText());
            VORNE_PUBLISH(published, synchronizingShowID, std::nullopt);
            VORNE_PUBLISH(published, isWorking, false);
            co_return;
        }
        self->owner_.showPackage(linkRan, [&] {
            VORNE_PUBLISH(published, cachedBundles, std::move(saved.value().bundles));
            if (saved.value().saved) VORNE_PUBLISH(published, openBundle, std::move(saved.value().saved));
            VORNE_PUBLISH(published, selectedBundleID, saved.value().savedID);
            VORNE_PUBLISH(published, liveState, std::move(saved.value().live.state));
        });
        VORNE_PUBLISH(published, notice, packageSavedNotice);
        for (const auto& text : saved.value().setAsideNotices) VORNE_PUBLISH(published, notice, text);
        if (const auto& setAside = saved.value().live.setAsideNotice) VORNE_PUBLISH(published, notice, *setAside);
        VORNE_PUBLISH(published, synchronizingShowID, std::nullopt);
        VORNE_PUBLISH(published, isWorking, false);
    };
    asio::co_spawn(main_,
                   task(shared_from_this(), owner_.hold(), credentials_->token, show, *workspace, linkRan),
                   asio::detached);
}

void CloudSession::signOut() {
    auto task = [](std::shared_ptr<CloudSession> self,
                   [[maybe_unused]] std::shared_ptr<const void> owner) -> asio::awaitable<void> {
        PublishedState& published = *self->published_;
        const auto removed = co_await self->keyringOutcome(self->vault_->asyncRemove());
        if (removed.failed()) {
            VORNE_PUBLISH(published, notice, removed.failureText());
            co_return;
        }
        self->credentials_.reset();
        VORNE_PUBLISH(published, workspaces, std::vector<BandWorkspace>());
        VORNE_PUBLISH(published, cloudShows, std::vector<VorneShow>());
        VORNE_PUBLISH(published, accessState, VORNEAccessState::signedOut);
    };
    asio::co_spawn(main_, task(shared_from_this(), owner_.hold()), asio::detached);
}

} // namespace vorne
