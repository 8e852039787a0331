/*
 * Drives the sign-in, workspace, show and sync flow and publishes every outcome into the shared
 * PublishedState. The public entry points (signIn, loadShows, synchronize, signOut) check their
 * inputs at once and publish a working state. Each then spawns a detached coroutine on the main
 * executor, holding the session and the owner's hold so neither goes away mid-flight. The
 * coroutines call the cloud client, the vault under a keyring watch, the offline store and the
 * engine, and collect failures as Outcome values. credentials_ is the state they share: restore
 * and signIn set it, endIfExpired and signOut clear it, and the cloud calls require it.
 */
#include "app/CloudSession.hpp"

#include "app/BravikCloudClient.hpp"
#include "app/KeyringWait.hpp"
#include "app/PublishedState.hpp"
#include "model/LocalShowEngine.hpp"
#include "model/OfflineShowStore.hpp"
#include "support/Outcome.hpp"
#include "support/SystemErrorText.hpp"
#include "support/Text.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace vorne {

namespace {

constexpr const char* firstSyncNotice = "Kirjaudu verkossa ja synkronoi ensimmäinen keikka tälle tietokoneelle.";
constexpr const char* packagesReadyNotice = "Paikalliset show-paketit ovat valmiina ilman internetiä.";

constexpr const char* emptyFieldsNotice = "Anna sähköposti tai käyttäjänimi sekä salasana.";
constexpr const char* signingInNotice = "Kirjaudutaan BRAVIK Cloudiin…";
constexpr const char* noWorkspacesNotice = "Tilillä ei ole VORNE-käyttöön oikeutettua bändityötilaa.";
constexpr const char* chooseWorkspaceNotice = "Valitse työtila ja synkronoi keikat paikallisiksi show-paketeiksi.";
constexpr const char* workspacesFailedPrefix = "Synkronointi ei onnistunut. ";
constexpr const char* offlineWithoutPackagesNotice = "Tällä tietokoneella ei ole vielä synkronoitua show-pakettia.";
constexpr const char* offlineNotice = "Offline-tila käytössä. VORNE ei tarvitse internetyhteyttä.";
constexpr const char* noWorkspaceForShowsNotice = "Valitse ensin bändityötila.";
constexpr const char* loadingShowsPrefix = "Haetaan keikat työtilasta ";
constexpr const char* noShowsNotice = "Työtilassa ei ole synkronoitavia keikkoja.";
constexpr const char* chooseShowNotice = "Valitse keikka paikalliseksi show-paketiksi.";
constexpr const char* showsFailedPrefix = "Keikkojen haku ei onnistunut. ";
constexpr const char* noWorkspaceForSyncNotice = "Valitse työtila ennen synkronointia.";
constexpr const char* synchronizingPrefix = "Synkronoidaan ";
constexpr const char* packageSavedNotice = "Show-paketti tallennettu tälle tietokoneelle. Se toimii ilman internetiä.";
constexpr const char* syncFailedPrefix = "Synkronointi ei onnistunut. ";

// Rethrows only to inspect the type; any other exception type, or a cloud error of another kind,
// gives false.
bool isCloudError(const std::exception_ptr& failure, BravikCloudError::Kind kind) {
    try {
        std::rethrow_exception(failure);
    } catch (const BravikCloudError& error) {
        return error.kind() == kind;
    } catch (...) {
        return false;
    }
}

// A package that could not be written says so in the product's words: the file system's own text
// is English and names the file.
[[noreturn]] void throwNotStored(const std::exception_ptr& failure) {
    // Only std::system_error is translated; any other exception leaves unchanged, so the function
    // never returns either way.
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& error) {
        throw std::runtime_error("Show-pakettia ei voitu tallentaa, koska " +
                                 describeSystemError(error.code(), ErrorSubject::file) + ".");
    }
}

} // namespace

// Publishes into this session's state; the spawned lambdas have no this and use VORNE_PUBLISH on
// their own reference.
#define PUBLISH(property, value) VORNE_PUBLISH(*published_, property, value)

// A synchronized show as saved: the summaries of the packages now stored, the saved one when it is
// the show that was asked for, and the stored show's live state.
struct CloudSession::Synchronized {
    std::vector<OfflineShowPackageManifest> bundles;
    std::vector<std::string> setAsideNotices;
    // saved and savedID are set together, and only when the stored show is the one asked for and
    // its bundle appears in the fresh list.
    std::shared_ptr<const OfflineShowBundle> saved;
    std::optional<Uuid> savedID;
    // The show the reply was for, under which the package was stored.
    std::int64_t storedShowID = 0;
    OfflineShowStore::LiveStateReading live;
};

CloudSession::CloudSession(asio::any_io_executor main, std::shared_ptr<PublishedState> published,
                           std::shared_ptr<CredentialsVault> vault, std::shared_ptr<KeyringWait> keyring,
                           std::shared_ptr<OfflineShowStore> store, std::shared_ptr<LocalShowEngine> engine,
                           std::shared_ptr<BravikCloudClient> cloud, CloudSessionOwner owner)
    : main_(std::move(main)), published_(std::move(published)), vault_(std::move(vault)), keyring_(std::move(keyring)),
      store_(std::move(store)), engine_(std::move(engine)), cloud_(std::move(cloud)), owner_(std::move(owner)) {}

template <class T>
asio::awaitable<Outcome<T>> CloudSession::keyringOutcome(asio::awaitable<T> call) {
    // The watch is held until the call completes, so it covers the whole keyring operation; a
    // failure comes back as an Outcome instead of being thrown.
    const auto watch = keyring_->watch();
    co_return co_await outcomeOf(std::move(call));
}

// Rebuilds the window's state at start in a fixed order: package summaries, the first package
// opened, the selected show's live state, then the stored credentials. A failure listing packages,
// reading live state or loading credentials ends the restore signed out; a package that fails to
// open only adds a notice.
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
    // Only the front of the list is opened. selectedBundleID stays none when the list is empty or
    // the open fails.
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

    // Live state is read only when a show is selected; with none, liveState keeps whatever it
    // held.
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

    // Stored credentials alone give offline-ready without contacting the cloud; the token is
    // tested only when a later request meets a 401.
    if (credentials_) {
        PUBLISH(accessState, VORNEAccessState::offlineReady);
        PUBLISH(notice, p.cachedBundles.empty() ? firstSyncNotice : packagesReadyNotice);
    } else {
        PUBLISH(accessState, VORNEAccessState::signedOut);
    }
    for (const auto& text : setAside) PUBLISH(notice, text);
}

// A reply with ok false or an empty token is rejected as invalidResponse before anything is saved.
// The record is saved to the vault before it is returned, so a failed save fails the sign-in.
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
    // Only the login is trimmed; the password is taken exactly as typed, spaces included.
    std::string login = trimmedWhitespace(p.username);
    std::string password = p.password;
    if (login.empty() || password.empty()) {
        PUBLISH(notice, emptyFieldsNotice);
        return;
    }
    PUBLISH(isWorking, true);
    PUBLISH(notice, signingInNotice);

    // Takes the session and the owner's hold by value so both outlive the caller's frame; the body
    // uses self, never this.
    auto task = [](std::shared_ptr<CloudSession> self, [[maybe_unused]] std::shared_ptr<const void> owner,
                   std::string login, std::string password) -> asio::awaitable<void> {
        auto record = co_await outcomeOf(self->logIn(std::move(login), std::move(password)));
        PublishedState& published = *self->published_;
        if (record.failed()) {
            VORNE_PUBLISH(published, notice, record.failureText());
            // A wrong name or password is put right where it was typed; after any other failure the
            // packages on disk are one step away.
            const bool refused = isCloudError(record.failure(), BravikCloudError::Kind::signInRefused);
            // For example, a refused sign-in with two packages on disk still goes to signed-out,
            // while a network failure with packages on disk goes to offline-ready.
            VORNE_PUBLISH(published, accessState,
                          refused || published.cachedBundles.empty() ? VORNEAccessState::signedOut
                                                                     : VORNEAccessState::offlineReady);
            VORNE_PUBLISH(published, isWorking, false);
            co_return;
        }
        self->credentials_ = std::move(record.value());
        // The typed password is cleared only once the credentials are saved and kept.
        VORNE_PUBLISH(published, password, std::string());
        VORNE_PUBLISH(published, accessState, VORNEAccessState::onlineReady);
        co_await self->loadWorkspaces();
        // Cleared again whichever way loadWorkspaces returned, including its early return without
        // credentials.
        VORNE_PUBLISH(published, isWorking, false);
    };
    asio::co_spawn(main_, task(shared_from_this(), owner_.hold(), std::move(login), std::move(password)),
                   asio::detached);
}

asio::awaitable<void> CloudSession::loadWorkspaces() {
    const auto self = shared_from_this();
    PublishedState& p = *published_;
    // With no credentials, nothing is fetched and the window goes back to signed out.
    if (!credentials_) {
        PUBLISH(accessState, VORNEAccessState::signedOut);
        co_return;
    }
    PUBLISH(isWorking, true);

    auto list = co_await outcomeOf(cloud_->workspaces(credentials_->token));
    // An expired session is fully handled by endIfExpired, notice included; only other failures
    // fall through to the branch below.
    if (list.failed() && co_await endIfExpired(list.failure())) {
        PUBLISH(isWorking, false);
        co_return;
    }
    if (list.failed()) {
        // Credentials may have gone while the request ran (a sign-out in between).
        PUBLISH(accessState, credentials_ ? VORNEAccessState::offlineReady : VORNEAccessState::signedOut);
        PUBLISH(notice, workspacesFailedPrefix + list.failureText());
        PUBLISH(isWorking, false);
        co_return;
    }

    PUBLISH(workspaces, std::move(list.value()));
    // The previous workspace choice survives a reload if it is still listed; otherwise the first
    // listed one is chosen, or none for an empty list. For example, selection 7 with the list [3,
    // 7] stays 7; with [3, 5] it becomes 3.
    const bool stillListed =
        p.selectedWorkspaceID && std::any_of(p.workspaces.begin(), p.workspaces.end(),
                                             [&](const BandWorkspace& w) { return w.id == *p.selectedWorkspaceID; });
    if (!stillListed) {
        std::optional<std::int64_t> first;
        if (!p.workspaces.empty()) first = p.workspaces.front().id;
        PUBLISH(selectedWorkspaceID, first);
    }
    // The show list is emptied on every reload, so loadShows must run again for the chosen
    // workspace.
    PUBLISH(cloudShows, std::vector<VorneShow>());
    PUBLISH(notice, p.workspaces.empty() ? noWorkspacesNotice : chooseWorkspaceNotice);
    PUBLISH(accessState, VORNEAccessState::onlineReady);
    PUBLISH(isWorking, false);
}

// Only publishes; credentials_ is left as it is, so a later sync can still use the token.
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

    // The workspace and token are copied in at the call, so a later change of selection or a
    // sign-out does not alter this request.
    auto task = [](std::shared_ptr<CloudSession> self, [[maybe_unused]] std::shared_ptr<const void> owner,
                   BandWorkspace workspace, std::string token) -> asio::awaitable<void> {
        PublishedState& published = *self->published_;
        auto shows = co_await outcomeOf(self->cloud_->shows(workspace.id, token));
        if (shows.failed()) {
            const bool expired = co_await self->endIfExpired(shows.failure());
            if (!expired) VORNE_PUBLISH(published, notice, showsFailedPrefix + shows.failureText());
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
    // Taken from the reply rather than from the show asked for; the two can differ.
    saved.storedShowID = bundle.show.id;
    // Only the stored package is touched: the others keep their summaries, and none is decoded.
    auto stored = std::make_shared<const OfflineShowBundle>(std::move(bundle));
    // Only a failed save is translated; failures from packageList and from the engine's state
    // below propagate as they are.
    auto outcome = co_await outcomeOf(store_->saveBundle(*stored));
    if (outcome.failed()) throwNotStored(outcome.failure());
    auto list = co_await store_->packageList();
    saved.bundles = std::move(list.manifests);
    saved.setAsideNotices = std::move(list.setAsideNotices);
    // The package of the show that was asked for; a reply for another show selects none.
    const bool listed =
        std::any_of(saved.bundles.begin(), saved.bundles.end(),
                    [&](const OfflineShowPackageManifest& m) { return m.bundleID == stored->bundleID; });
    if (saved.storedShowID == show.id && listed) {
        saved.savedID = stored->bundleID;
        saved.saved = std::move(stored);
    }
    // The live state of the stored show is read after saving and handed on to showSynchronized.
    saved.live = co_await engine_->state(saved.storedShowID);
    co_return saved;
}

// Decides whether the new package replaces what is running. For example, with the link serving
// show 5 and a sync of show 9, only the package list is replaced, plus the open bundle if show 9
// was selected. A sync of the show in use goes through the owner's showPackage, which applies the
// list, bundle and live state through showChange.
asio::awaitable<void> CloudSession::showSynchronized(Synchronized saved, std::int64_t askedShowID,
                                                     std::optional<std::int64_t> linkShowAtCall) {
    PublishedState& p = *published_;
    const auto linkShowNow = owner_.linkShowID();
    const auto selectedShow = p.selectedShowID();
    // The show in use is the one the link serves, or served when the sync began; with no link, the
    // selected one.
    const auto inUse = linkShowNow ? linkShowNow : linkShowAtCall ? linkShowAtCall : selectedShow;
    if (inUse && *inUse != askedShowID) {
        // Tomorrow's gig synced during tonight's show: listed, while the running show stays put.
        const bool replacedSelected = selectedShow == askedShowID;
        PUBLISH(cachedBundles, std::move(saved.bundles));
        if (replacedSelected) {
            if (saved.saved) PUBLISH(openBundle, std::move(saved.saved));
            PUBLISH(selectedBundleID, saved.savedID);
        }
        co_return;
    }
    // Restart is set when the link serves, or served at the call, the asked show; a sync of the
    // selected show with no link gives false.
    const bool restart = linkShowAtCall == askedShowID || linkShowNow == askedShowID;
    // Moves the list, bundle and id out of saved into the lambda; p is captured by reference and
    // refers to the state published_ keeps alive.
    std::function<void(LiveShowState)> showChange = [&p, bundles = std::move(saved.bundles),
                                                     opened = std::move(saved.saved),
                                                     id = saved.savedID](LiveShowState state) mutable {
        VORNE_PUBLISH(p, cachedBundles, std::move(bundles));
        if (opened) VORNE_PUBLISH(p, openBundle, std::move(opened));
        VORNE_PUBLISH(p, selectedBundleID, id);
        VORNE_PUBLISH(p, liveState, std::move(state));
    };
    co_await owner_.showPackage(restart, saved.storedShowID, std::move(saved.live.state), std::move(showChange));
}

// Does nothing and returns false for any failure but an expired session, so callers publish their
// own failure text only on false.
asio::awaitable<bool> CloudSession::endIfExpired(const std::exception_ptr& failure) {
    if (!isCloudError(failure, BravikCloudError::Kind::sessionExpired)) co_return false;
    const auto self = shared_from_this();
    const std::string expired = describe(failure);
    // Ended here whatever the keyring says: the cloud will not take this token again.
    credentials_.reset();
    const auto removed = co_await keyringOutcome(vault_->asyncRemove());
    PUBLISH(workspaces, std::vector<BandWorkspace>());
    PUBLISH(cloudShows, std::vector<VorneShow>());
    PUBLISH(accessState, VORNEAccessState::signedOut);
    PUBLISH(notice, expired);
    // A keyring failure does not bring the credentials back; the notice is replaced by one that
    // adds the keyring's text.
    if (removed.failed()) PUBLISH(notice, expired + " " + removed.failureText());
    co_return true;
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
    // Taken now, before the download, and passed on as the show the link served when this sync
    // began.
    const auto linkShowAtCall = owner_.linkShowID();

    auto task = [](std::shared_ptr<CloudSession> self, [[maybe_unused]] std::shared_ptr<const void> owner,
                   std::string token, VorneShow show, BandWorkspace workspace,
                   std::optional<std::int64_t> linkShowAtCall) -> asio::awaitable<void> {
        PublishedState& published = *self->published_;
        const std::int64_t askedShowID = show.id;
        auto saved = co_await outcomeOf(self->download(std::move(token), std::move(show), std::move(workspace)));
        if (saved.failed()) {
            const bool expired = co_await self->endIfExpired(saved.failure());
            if (!expired) VORNE_PUBLISH(published, notice, syncFailedPrefix + saved.failureText());
            VORNE_PUBLISH(published, synchronizingShowID, std::nullopt);
            VORNE_PUBLISH(published, isWorking, false);
            co_return;
        }
        // Copied before saved is moved into showSynchronized.
        const auto setAside = saved.value().live.setAsideNotice;
        const auto setAsidePackages = saved.value().setAsideNotices;
        co_await self->showSynchronized(std::move(saved.value()), askedShowID, linkShowAtCall);
        VORNE_PUBLISH(published, notice, packageSavedNotice);
        for (const auto& text : setAsidePackages) VORNE_PUBLISH(published, notice, text);
        if (setAside) VORNE_PUBLISH(published, notice, *setAside);
        VORNE_PUBLISH(published, synchronizingShowID, std::nullopt);
        VORNE_PUBLISH(published, isWorking, false);
    };
    asio::co_spawn(main_,
                   task(shared_from_this(), owner_.hold(), credentials_->token, show, *workspace, linkShowAtCall),
                   asio::detached);
}

// Credentials are cleared only after the keyring removal succeeds. On failure, credentials_ and
// the access state stay as they were and only the error is shown.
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
