#pragma once

#include "app/GignetPresence.hpp"
#include "app/PublishedProperty.hpp"
#include "mixer/MixingStationClient.hpp"
#include "model/CoreModels.hpp"
#include "model/ShowAuthority.hpp"
#include "support/ServiceStatus.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorne {

// What the window sees, and who hears of it. The values read like a record; each assignment goes
// through set() (the VORNE_PUBLISH macro below), which announces it after it is made, also when
// the value did not change. Bound to the main executor, like the model that owns it.
class PublishedState {
public:
    using Observer = std::function<void(PublishedProperty)>;
    using ObserverID = std::uint64_t;

    explicit PublishedState(MixingStationSnapshot mixingStation) : mixingStation(std::move(mixingStation)) {}

    PublishedState(const PublishedState&) = delete;
    PublishedState& operator=(const PublishedState&) = delete;

    VORNEAccessState accessState = VORNEAccessState::loading;
    // The packages' summaries; only the open package is held decoded.
    std::vector<OfflineShowPackageManifest> cachedBundles;
    std::vector<BandWorkspace> workspaces;
    std::vector<VorneShow> cloudShows;
    LiveShowState liveState = LiveShowState::initial;
    std::optional<Uuid> selectedBundleID;
    std::optional<std::int64_t> selectedWorkspaceID;
    std::string username;
    std::string password;
    std::string notice;
    bool isWorking = false;
    // The cloud gig whose package is being downloaded; none between syncs.
    std::optional<std::int64_t> synchronizingShowID;
    ServiceStatus localAgentStatus = ServiceStatus::stopped();
    std::string localPairingToken;
    ServiceStatus bravikCloudAgentStatus = ServiceStatus::stopped();
    MixingStationSnapshot mixingStation;
    // A vault call has waited on the keyring for a while (app/KeyringWait.hpp).
    bool waitingForKeyring = false;
    GignetPresence gignetPresence;
    // The selected package decoded, once it is read; a package no longer selected until the next
    // one is read.
    std::shared_ptr<const OfflineShowBundle> openBundle;

    // Observers may read the values and call the model's operations while they are told.
    ObserverID subscribe(Observer observer);
    void unsubscribe(ObserverID id);

    template <class Field, class Value>
    void set(PublishedProperty property, Field& field, Value&& value) {
        field = std::forward<Value>(value);
        announce(property);
    }

    // The open package when it is the one of `selectedBundleID`, the workspace of
    // `selectedWorkspaceID` in `workspaces`; none when the id is none or matches nothing.
    std::shared_ptr<const OfflineShowBundle> selectedBundle() const;
    std::optional<BandWorkspace> selectedWorkspace() const;
    // The summary of `selectedBundleID` in `cachedBundles`.
    const OfflineShowPackageManifest* selectedManifest() const;
    // The selected package's show: asked for every relayed state.
    std::optional<std::int64_t> selectedShowID() const;

private:
    void announce(PublishedProperty property);

    std::vector<std::pair<ObserverID, std::shared_ptr<Observer>>> observers_;
    ObserverID nextObserverID_ = 1;
};

// Names the value once, so the announced property is always the one assigned.
#define VORNE_PUBLISH(published, property, value)                                                                      \
    (published).set(PublishedProperty::property, (published).property, value)

} // namespace vorne
