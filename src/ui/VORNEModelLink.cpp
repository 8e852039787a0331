/*
 * Implements VORNEBridgeActions on top of a shared VORNEAppModel and owns the bridge it feeds. On
 * construction it publishes every property once, so the bridge starts from the model's current
 * values. It then subscribes, so each property the model announces later is converted by publish
 * into its QML shape and pushed into the matching bridge update. The destructor unsubscribes.
 * Actions from the bridge go straight to the model: index-based ones are resolved against the
 * model's current lists, and the two asynchronous ones run as detached coroutines on the model's
 * executor.
 */
#include "ui/VORNEModelLink.hpp"

#include "app/PublishedValues.hpp"
#include "ui/ViewValues.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace vorne {

namespace {

// Values outside the listed cases fall back to "loading", the bridge's own starting value.
QString accessStateText(VORNEAccessState state) {
    switch (state) {
    case VORNEAccessState::loading: return QStringLiteral("loading");
    case VORNEAccessState::signedOut: return QStringLiteral("signedOut");
    case VORNEAccessState::offlineReady: return QStringLiteral("offlineReady");
    case VORNEAccessState::onlineReady: return QStringLiteral("onlineReady");
    }
    return QStringLiteral("loading");
}

QVariantMap snapshotValue(const MixingStationSnapshot& snapshot) {
    // The default also covers a state outside the listed cases.
    const char* state = "unavailable";
    switch (snapshot.state) {
    case MixingStationSnapshot::ConnectionState::checking: state = "checking"; break;
    case MixingStationSnapshot::ConnectionState::connected: state = "connected"; break;
    case MixingStationSnapshot::ConnectionState::available: state = "available"; break;
    case MixingStationSnapshot::ConnectionState::unavailable: state = "unavailable"; break;
    }
    return viewvalues::mixingStation(state, snapshot.detail, snapshot.mixerLabel(), snapshot.endpointLabel());
}

// The constructor publishes each entry once. A Property left out of this list keeps the bridge's
// default until the model first announces it.
constexpr VORNEAppModel::Property allProperties[] = {
    VORNEAppModel::Property::accessState,
    VORNEAppModel::Property::cachedBundles,
    VORNEAppModel::Property::workspaces,
    VORNEAppModel::Property::cloudShows,
    VORNEAppModel::Property::liveState,
    VORNEAppModel::Property::selectedBundleID,
    VORNEAppModel::Property::selectedWorkspaceID,
    VORNEAppModel::Property::username,
    VORNEAppModel::Property::password,
    VORNEAppModel::Property::notice,
    VORNEAppModel::Property::isWorking,
    VORNEAppModel::Property::synchronizingShowID,
    VORNEAppModel::Property::localAgentStatus,
    VORNEAppModel::Property::localPairingToken,
    VORNEAppModel::Property::bravikCloudAgentStatus,
    VORNEAppModel::Property::mixingStation,
    VORNEAppModel::Property::waitingForKeyring,
    VORNEAppModel::Property::gignetPresence,
    VORNEAppModel::Property::openBundle,
};

} // namespace

// model_ is declared before bridge_, so the model is set when the bridge is built with this link
// as its actions.
VORNEModelLink::VORNEModelLink(std::shared_ptr<VORNEAppModel> model)
    : model_(std::move(model)), bridge_(std::make_unique<VORNEBridge>(*this)) {
    for (auto property : allProperties) publish(property);
    // Subscribing after the initial publish means every later announcement arrives as an update on
    // top of those values; the id is kept for unsubscribing.
    observer_ = model_->subscribe([this](VORNEAppModel::Property property) { publish(property); });
}

// The observer captures this, so it must be removed before the link goes away, or the model would
// call publish on a destroyed object.
VORNEModelLink::~VORNEModelLink() { model_->unsubscribe(observer_); }

// Reads the model's current value for the announced property rather than a value passed along, so
// each call reflects the model's state at that moment.
void VORNEModelLink::publish(VORNEAppModel::Property property) {
    using P = VORNEAppModel::Property;
    VORNEBridge& b = *bridge_;
    const VORNEAppModel& m = *model_;
    switch (property) {
    case P::accessState: b.updateAccessState(accessStateText(m.accessState())); break;
    case P::cachedBundles: b.updateCachedBundles(viewvalues::bundles(m.cachedBundles())); break;
    case P::workspaces: b.updateWorkspaces(viewvalues::workspaces(m.workspaces())); break;
    case P::cloudShows: b.updateCloudShows(viewvalues::cloudShows(m.cloudShows())); break;
    case P::liveState: b.updateLiveState(viewvalues::liveState(m.liveState())); break;
    case P::selectedBundleID: b.updateSelectedBundleID(viewvalues::optionalID(m.selectedBundleID())); break;
    case P::selectedWorkspaceID: b.updateSelectedWorkspaceID(viewvalues::optionalID(m.selectedWorkspaceID())); break;
    case P::username: b.updateUsername(viewvalues::text(m.username())); break;
    case P::password: b.updatePassword(viewvalues::text(m.password())); break;
    case P::notice: b.updateNotice(viewvalues::text(m.notice())); break;
    case P::isWorking: b.updateIsWorking(m.isWorking()); break;
    case P::synchronizingShowID: b.updateSynchronizingShowID(viewvalues::optionalID(m.synchronizingShowID())); break;
    case P::localAgentStatus: b.updateLocalAgentStatus(viewvalues::serviceStatus(m.localAgentStatus())); break;
    case P::localPairingToken: b.updateLocalPairingToken(viewvalues::text(m.localPairingToken())); break;
    case P::bravikCloudAgentStatus:
        b.updateBravikCloudAgentStatus(viewvalues::serviceStatus(m.bravikCloudAgentStatus()));
        break;
    case P::mixingStation: b.updateMixingStation(snapshotValue(m.mixingStation())); break;
    case P::waitingForKeyring: b.updateWaitingForKeyring(m.waitingForKeyring()); break;
    case P::gignetPresence: b.updateGignetPresence(viewvalues::gignetPresence(m.gignetPresence())); break;
    case P::openBundle:
        // With no open package the bridge gets null, and selectedBundle then returns null because
        // no bundleID can match.
        b.updateOpenBundle(m.openBundle() ? QVariant(viewvalues::bundle(*m.openBundle()))
                                          : QVariant::fromValue(nullptr));
        break;
    }
}

void VORNEModelLink::setUsername(std::string value) { model_->setUsername(std::move(value)); }
void VORNEModelLink::setPassword(std::string value) { model_->setPassword(std::move(value)); }
void VORNEModelLink::setSelectedBundleID(std::optional<Uuid> value) { model_->setSelectedBundleID(value); }
void VORNEModelLink::setSelectedWorkspaceID(std::optional<std::int64_t> value) {
    model_->setSelectedWorkspaceID(value);
}

void VORNEModelLink::signIn() { model_->signIn(); }

void VORNEModelLink::loadWorkspaces() {
    // An unnamed task on the main executor that holds the model until the operation ends.
    asio::co_spawn(
        model_->executor(), [model = model_]() -> asio::awaitable<void> { co_await model->loadWorkspaces(); },
        asio::detached);
}

void VORNEModelLink::useOfflineMode() { model_->useOfflineMode(); }
void VORNEModelLink::loadShows() { model_->loadShows(); }

void VORNEModelLink::synchronize(std::size_t cloudShowIndex) {
    const auto& shows = model_->cloudShows();
    // The index is checked against the model's list, not the bridge's copy, and the chosen entry
    // is passed on as a new VorneShow.
    if (cloudShowIndex < shows.size()) model_->synchronize(VorneShow(shows[cloudShowIndex]));
}

void VORNEModelLink::signOut() { model_->signOut(); }
void VORNEModelLink::startLocalAgent() { model_->startLocalAgent(); }
void VORNEModelLink::stopLocalAgent() { model_->stopLocalAgent(); }
void VORNEModelLink::rotateGignetPairingToken() { model_->rotateGignetPairingToken(); }

void VORNEModelLink::select(std::size_t bundleIndex) {
    const auto& bundles = model_->cachedBundles();
    // Same bounds rule as synchronize; the chosen entry is passed on as an
    // OfflineShowPackageManifest.
    if (bundleIndex < bundles.size()) model_->select(OfflineShowPackageManifest(bundles[bundleIndex]));
}

void VORNEModelLink::refreshMixingStation() {
    // As in loadWorkspaces, the lambda captures the shared model, so the model stays alive until
    // the refresh finishes, even if the link is destroyed first.
    asio::co_spawn(
        model_->executor(), [model = model_]() -> asio::awaitable<void> { co_await model->refreshMixingStation(); },
        asio::detached);
}

} // namespace vorne
