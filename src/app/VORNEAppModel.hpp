#pragma once

// The application's one model object: it owns every service, holds what the window shows and offers
// the operations behind the window's buttons. It needs no window: the Qt bridge observes it, and the
// tests drive it on an io_context of their own.
//
// Threading: the model is bound to the main executor it is given. It is created there, and every
// getter, setter and operation below must be called there; every observer is called there too.
//
// The model composes one unit per concern: the published values and their observers
// (PublishedState), the cloud session (CloudSession), the local API server (LocalApiService), the
// Mixing Station polling (MixingStationWatch) and the pairing code (PairingCode); what remains here
// is the selection of a package and the LAN link that serves it.
//
// The Mixing Station snapshot is declared here only; the window reads it, with the services' status,
// through app/PublishedValues.hpp.

#include "app/GignetPresence.hpp"
#include "app/KeyringWait.hpp"
#include "app/PublishedProperty.hpp"
#include "localapi/BravikAgentRequest.hpp"
#include "model/CoreModels.hpp"
#include "model/ShowAuthority.hpp"
#include "support/ServiceStatus.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorne {

class BravikCloudClient;
class CredentialsVault;
class HttpClient;
class OfflineShowStore;
class UserDefaults;
class LiveShowPipeline;
class LANShowAgent;
struct MixingStationSnapshot;

// The product's fixed addresses. Tests pass others through VORNEAppModelOptions.
inline constexpr std::uint16_t gignetPort = 49658;
inline constexpr const char* mixingStationHost = "127.0.0.1";
inline constexpr int mixingStationRESTPort = 8080;
inline constexpr std::chrono::seconds mixingStationPollingInterval{5};

struct VORNEAppModelOptions {
    std::uint16_t bravikCloudAgentPort = kBravikCloudAgentPort;
    std::uint16_t gignetPort = vorne::gignetPort;
    std::string mixingStationHost = vorne::mixingStationHost;
    int mixingStationRESTPort = vorne::mixingStationRESTPort;
    std::chrono::milliseconds mixingStationPollingInterval = vorne::mixingStationPollingInterval;
    std::chrono::milliseconds bravikCloudAgentConnectionDeadline = kBravikAgentConnectionDeadline;
    std::chrono::milliseconds keyringWaitHintDelay = vorne::keyringWaitHintDelay;
    // None: the user's own defaults file.
    std::shared_ptr<UserDefaults> userDefaults;
    // Where the LAN link's sockets, timers and envelope relay run, so they never wait behind file
    // work on the worker pool; none: the worker pool.
    asio::any_io_executor linkExecutor;
    // Where the live show's accepted states are stored, so that a peer's state never waits behind
    // the local API's file work on the worker pool; none: the worker pool.
    asio::any_io_executor liveStateExecutor;
};

class VORNEAppModel : public std::enable_shared_from_this<VORNEAppModel> {
public:
    // The published properties (app/PublishedProperty.hpp). Observers learn which one was assigned.
    using Property = PublishedProperty;
    using Observer = std::function<void(Property)>;
    using ObserverID = std::uint64_t;

    // Builds the model on `mainExecutor` (the calling thread must be the one that runs it): starts
    // the local API server at once, schedules the restore step and starts Mixing Station polling.
    // `poolExecutor` is the worker pool on which the services' own strands live; `session` is the
    // process's one URL session (support/HttpClient.hpp), which the Mixing Station client shares.
    static std::shared_ptr<VORNEAppModel> create(asio::any_io_executor mainExecutor, asio::any_io_executor poolExecutor,
                                                 std::shared_ptr<CredentialsVault> vault,
                                                 std::shared_ptr<OfflineShowStore> store,
                                                 std::shared_ptr<BravikCloudClient> cloud, HttpClient session,
                                                 VORNEAppModelOptions options = {});

    // Cancels the polling loop and nothing else: running services are not stopped here.
    ~VORNEAppModel();

    VORNEAppModel(const VORNEAppModel&) = delete;
    VORNEAppModel& operator=(const VORNEAppModel&) = delete;

    asio::any_io_executor executor() const;

    // Every assignment of a published property is announced after it is made, also when the value
    // did not change. Observers may read the model and call its operations.
    ObserverID subscribe(Observer observer);
    void unsubscribe(ObserverID id);

    VORNEAccessState accessState() const;
    // The stored packages' summaries.
    const std::vector<OfflineShowPackageManifest>& cachedBundles() const;
    const std::vector<BandWorkspace>& workspaces() const;
    const std::vector<VorneShow>& cloudShows() const;
    const LiveShowState& liveState() const;
    const std::optional<Uuid>& selectedBundleID() const;
    const std::optional<std::int64_t>& selectedWorkspaceID() const;
    const std::string& username() const;
    const std::string& password() const;
    const std::string& notice() const;
    bool isWorking() const;
    const std::optional<std::int64_t>& synchronizingShowID() const;
    const ServiceStatus& localAgentStatus() const;
    const std::string& localPairingToken() const;
    const ServiceStatus& bravikCloudAgentStatus() const;
    const MixingStationSnapshot& mixingStation() const;
    // A call to the keyring has waited past the hint delay and not yet ended.
    bool waitingForKeyring() const;
    const GignetPresence& gignetPresence() const;
    // The selected package decoded, once it is read.
    const std::shared_ptr<const OfflineShowBundle>& openBundle() const;

    // The four the views write. A new selectedBundleID shows the unknown live state and then the
    // stored one of the selected show with its package, as select() does, but leaves the LAN link
    // as it is.
    void setUsername(std::string value);
    void setPassword(std::string value);
    void setSelectedBundleID(std::optional<Uuid> value);
    void setSelectedWorkspaceID(std::optional<std::int64_t> value);

    // The open package when it is that of `selectedBundleID`, the workspace of `selectedWorkspaceID`
    // in `workspaces`; none when the id is none or matches nothing.
    std::shared_ptr<const OfflineShowBundle> selectedBundle() const;
    std::optional<BandWorkspace> selectedWorkspace() const;

    // None throws; each reports through notice, isWorking, accessState and the lists.

    void signIn();
    // The window's buttons await it from a new task on executor().
    asio::awaitable<void> loadWorkspaces();
    void useOfflineMode();
    void loadShows();
    void synchronize(const VorneShow& show);
    void signOut();

    void startLocalAgent();
    void stopLocalAgent();
    void rotateGignetPairingToken();
    void select(const OfflineShowPackageManifest& bundle);

    // Shows the checking placeholder, probes once and shows the result; the polling loop runs on.
    asio::awaitable<void> refreshMixingStation();

private:
    struct State;
    // A package read for the window with its show's live state, or why it could not be.
    struct OpenedPackage;

    VORNEAppModel(asio::any_io_executor mainExecutor, asio::any_io_executor poolExecutor,
                  std::shared_ptr<CredentialsVault> vault, std::shared_ptr<OfflineShowStore> store,
                  std::shared_ptr<BravikCloudClient> cloud, HttpClient session, VORNEAppModelOptions options);

    asio::awaitable<void> bootstrap();
    bool startBravikCloudAgentIfNeeded();
    void startMixingStationPolling();
    void stopGignet();
    void observePresence(LANShowAgent& agent, std::uint64_t number);
    std::unique_ptr<LiveShowPipeline> makeLiveShowPipeline();
    void loadSelectedLiveState();
    // Shows a change of the selected package with `showID`'s live state. With `restart`, the link
    // is stopped first and started again on the new selection; the state shown and served is then
    // the one the engine holds once the old link's states under way are stored and acknowledged, so
    // the restart loses none of them.
    asio::awaitable<void> switchPackage(bool restart, std::int64_t showID, LiveShowState read,
                                        std::function<void(LiveShowState)> showChange);
    asio::awaitable<OpenedPackage> openPackage(OfflineShowPackageManifest manifest);

    std::unique_ptr<State> state_;
};

} // namespace vorne
