#pragma once

#include "app/CredentialsVault.hpp"
#include "model/CoreModels.hpp"
#include "model/ShowAuthority.hpp"
#include "support/Outcome.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <exception>

#include <functional>
#include <memory>
#include <optional>

namespace vorne {

class BravikCloudClient;
class KeyringWait;
class LocalShowEngine;
class OfflineShowStore;
class PublishedState;

// What the session asks of the model that owns it.
struct CloudSessionOwner {
    // Keeps the owner alive while a task of the session runs, so the window's model, and whoever
    // observes it, outlives the work it started.
    std::function<std::shared_ptr<const void>()> hold;
    // The show the LAN link serves now; none while it is stopped.
    std::function<std::optional<std::int64_t>()> linkShowID;
    // Shows a new package of the show in use with `showID`'s live state; with `restart` the link is
    // stopped first and started again on it, from the state as the old link left it.
    std::function<asio::awaitable<void>(bool restart, std::int64_t showID, LiveShowState read,
                                        std::function<void(LiveShowState)> showChange)>
        showPackage;
};

// The cloud session: the restore step at launch, sign-in, workspaces, shows, synchronizing a show
// into a package and sign-out. It holds the session's credentials and reports only through the
// published values (notice, isWorking, accessState and the lists); none of its operations throws.
// Bound to the main executor; its tasks keep it alive until they end.
class CloudSession : public std::enable_shared_from_this<CloudSession> {
public:
    CloudSession(asio::any_io_executor main, std::shared_ptr<PublishedState> published,
                 std::shared_ptr<CredentialsVault> vault, std::shared_ptr<KeyringWait> keyring,
                 std::shared_ptr<OfflineShowStore> store, std::shared_ptr<LocalShowEngine> engine,
                 std::shared_ptr<BravikCloudClient> cloud, CloudSessionOwner owner);

    // Shows the stored packages, the first one's live state, and the session kept in the vault.
    asio::awaitable<void> restore();

    void signIn();
    asio::awaitable<void> loadWorkspaces();
    void useOfflineMode();
    void loadShows();
    void synchronize(const VorneShow& show);
    void signOut();

private:
    struct Synchronized;

    asio::awaitable<StoredVorneCredentials> logIn(std::string login, std::string password);
    template <class T>
    asio::awaitable<Outcome<T>> keyringOutcome(asio::awaitable<T> call);
    asio::awaitable<Synchronized> download(std::string token, VorneShow show, BandWorkspace workspace);
    asio::awaitable<void> showSynchronized(Synchronized saved, std::int64_t askedShowID,
                                           std::optional<std::int64_t> linkShowAtCall);
    // A refusal of the session ends it as a sign-out does; true when `failure` was one.
    asio::awaitable<bool> endIfExpired(const std::exception_ptr& failure);

    asio::any_io_executor main_;
    std::shared_ptr<PublishedState> published_;
    std::shared_ptr<CredentialsVault> vault_;
    // Every vault call is watched, so the window can say when the keyring keeps it waiting.
    std::shared_ptr<KeyringWait> keyring_;
    std::shared_ptr<OfflineShowStore> store_;
    std::shared_ptr<LocalShowEngine> engine_;
    std::shared_ptr<BravikCloudClient> cloud_;
    CloudSessionOwner owner_;
    std::optional<StoredVorneCredentials> credentials_;
};

} // namespace vorne
