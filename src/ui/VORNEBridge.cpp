/*
 * A QObject that QML sees as a singleton: it mirrors the model's published values as QML values
 * and forwards the views' writes and button calls to a VORNEBridgeActions. The application
 * constructs it and registers it through setInstance, and create hands that same object to the QML
 * engine. Values arrive only through the update functions. Each stores its value and then emits
 * its own change signal together with those of the derived properties selectedBundle and
 * integrationTiles that read it. Writes from QML change no field here: they are parsed and passed
 * to the actions, and the new value appears only once the model publishes it back through an
 * update.
 */
#include "ui/VORNEBridge.hpp"

#include "ui/ViewValues.hpp"

#include <QQmlEngine>

namespace vorne {

namespace {
// Single global set by setInstance; the destructor clears it when it points at the bridge being
// destroyed, so it does not keep pointing at a dead object.
VORNEBridge* currentInstance = nullptr;
}

// Initial values come from viewvalues, so QML sees the same shapes before the first publish: the
// initial live state, both agents stopped, and the mixing station "checking".
VORNEBridge::VORNEBridge(VORNEBridgeActions& actions, QObject* parent)
    : QObject(parent), actions_(actions), liveState_(viewvalues::liveState(LiveShowState::initial)),
      localAgentStatus_(viewvalues::serviceStatus(ServiceStatus::stopped())),
      bravikCloudAgentStatus_(viewvalues::serviceStatus(ServiceStatus::stopped())),
      mixingStation_(viewvalues::mixingStation("checking", "", "", "")),
      gignetPresence_(viewvalues::gignetPresence({})) {}

VORNEBridge::~VORNEBridge() {
    if (currentInstance == this) currentInstance = nullptr;
}

void VORNEBridge::setInstance(VORNEBridge* bridge) { currentInstance = bridge; }

VORNEBridge* VORNEBridge::create(QQmlEngine*, QJSEngine*) {
    // create needs setInstance to have been called first; Q_ASSERT checks this only in debug
    // builds.
    Q_ASSERT(currentInstance != nullptr);
    // The application owns the bridge; the engine must not delete it with itself.
    QJSEngine::setObjectOwnership(currentInstance, QJSEngine::CppOwnership);
    return currentInstance;
}

QVariant VORNEBridge::selectedBundle() const {
    // For example, with nothing selected, or with an open package whose bundleID differs from the
    // selected one, the result is null.
    if (!selectedBundleID_.isEmpty() && openBundle_.toMap().value("bundleID").toString() == selectedBundleID_)
        return openBundle_;
    return QVariant::fromValue(nullptr);
}

QVariantList VORNEBridge::integrationTiles() const {
    // Recomputed on each read. When no package is selected, the null value's map is empty, so only
    // the live tiles' inputs apply.
    return viewvalues::integrationTiles(selectedBundle().toMap().value("integrations").toMap(), mixingStation_,
                                        localAgentStatus_, gignetPresence_);
}

// An empty string clears the selection; a string that does not parse as a Uuid is ignored and
// nothing is sent.
void VORNEBridge::writeSelectedBundleID(const QString& value) {
    if (value.isEmpty()) {
        actions_.setSelectedBundleID(std::nullopt);
        return;
    }
    if (auto id = Uuid::parse(value.toStdString())) actions_.setSelectedBundleID(*id);
}

void VORNEBridge::writeSelectedWorkspaceID(const QString& value) {
    if (value.isEmpty()) {
        actions_.setSelectedWorkspaceID(std::nullopt);
        return;
    }
    bool ok = false;
    // "42" sends 42; "4x" fails to parse and sends nothing.
    const qlonglong id = value.toLongLong(&ok);
    if (ok) actions_.setSelectedWorkspaceID(std::int64_t(id));
}

void VORNEBridge::writeUsername(const QString& value) { actions_.setUsername(value.toStdString()); }
void VORNEBridge::writePassword(const QString& value) { actions_.setPassword(value.toStdString()); }

void VORNEBridge::signIn() { actions_.signIn(); }
void VORNEBridge::loadWorkspaces() { actions_.loadWorkspaces(); }
void VORNEBridge::useOfflineMode() { actions_.useOfflineMode(); }
void VORNEBridge::loadShows() { actions_.loadShows(); }
void VORNEBridge::synchronize(int cloudShowIndex) {
    // The index refers to cloudShows_ as last published; negative or too-large indexes are
    // ignored.
    if (cloudShowIndex >= 0 && cloudShowIndex < cloudShows_.size()) actions_.synchronize(std::size_t(cloudShowIndex));
}
void VORNEBridge::signOut() { actions_.signOut(); }
void VORNEBridge::startLocalAgent() { actions_.startLocalAgent(); }
void VORNEBridge::stopLocalAgent() { actions_.stopLocalAgent(); }
void VORNEBridge::rotateGignetPairingToken() { actions_.rotateGignetPairingToken(); }
void VORNEBridge::select(int bundleIndex) {
    // Same bounds rule as synchronize, checked against cachedBundles_.
    if (bundleIndex >= 0 && bundleIndex < cachedBundles_.size()) actions_.select(std::size_t(bundleIndex));
}
void VORNEBridge::refreshMixingStation() { actions_.refreshMixingStation(); }

// Every update announces its property, and whatever is derived from it, also when the value is equal.
template <class Value, class... Signals>
void VORNEBridge::replace(Value& field, Value value, Signals... changed) {
    // The field is replaced before any signal fires, so handlers read the new value; the fold
    // emits the signals in the order passed.
    field = std::move(value);
    (emit(this->*changed)(), ...);
}

void VORNEBridge::updateAccessState(QString value) {
    replace(accessState_, std::move(value), &VORNEBridge::accessStateChanged);
}
void VORNEBridge::updateCachedBundles(QVariantList value) {
    // Besides its own signal, this also announces selectedBundle and integrationTiles.
    replace(cachedBundles_, std::move(value), &VORNEBridge::cachedBundlesChanged, &VORNEBridge::selectedBundleChanged,
            &VORNEBridge::integrationTilesChanged);
}
void VORNEBridge::updateOpenBundle(QVariant value) {
    // openBundle_ has no property of its own, so only the derived ones are announced.
    replace(openBundle_, std::move(value), &VORNEBridge::selectedBundleChanged, &VORNEBridge::integrationTilesChanged);
}
void VORNEBridge::updateWorkspaces(QVariantList value) {
    replace(workspaces_, std::move(value), &VORNEBridge::workspacesChanged);
}
void VORNEBridge::updateCloudShows(QVariantList value) {
    replace(cloudShows_, std::move(value), &VORNEBridge::cloudShowsChanged);
}
void VORNEBridge::updateLiveState(QVariantMap value) {
    replace(liveState_, std::move(value), &VORNEBridge::liveStateChanged);
}
void VORNEBridge::updateSelectedBundleID(QString value) {
    replace(selectedBundleID_, std::move(value), &VORNEBridge::selectedBundleIDChanged,
            &VORNEBridge::selectedBundleChanged, &VORNEBridge::integrationTilesChanged);
}
void VORNEBridge::updateSelectedWorkspaceID(QString value) {
    replace(selectedWorkspaceID_, std::move(value), &VORNEBridge::selectedWorkspaceIDChanged);
}
void VORNEBridge::updateUsername(QString value) { replace(username_, std::move(value), &VORNEBridge::usernameChanged); }
void VORNEBridge::updatePassword(QString value) { replace(password_, std::move(value), &VORNEBridge::passwordChanged); }
void VORNEBridge::updateNotice(QString value) { replace(notice_, std::move(value), &VORNEBridge::noticeChanged); }
void VORNEBridge::updateIsWorking(bool value) { replace(isWorking_, std::move(value), &VORNEBridge::isWorkingChanged); }
void VORNEBridge::updateSynchronizingShowID(QString value) {
    replace(synchronizingShowID_, std::move(value), &VORNEBridge::synchronizingShowIDChanged);
}
void VORNEBridge::updateLocalAgentStatus(QVariantMap value) {
    replace(localAgentStatus_, std::move(value), &VORNEBridge::localAgentStatusChanged,
            &VORNEBridge::integrationTilesChanged);
}
void VORNEBridge::updateLocalPairingToken(QString value) {
    replace(localPairingToken_, std::move(value), &VORNEBridge::localPairingTokenChanged);
}
void VORNEBridge::updateBravikCloudAgentStatus(QVariantMap value) {
    replace(bravikCloudAgentStatus_, std::move(value), &VORNEBridge::bravikCloudAgentStatusChanged);
}
void VORNEBridge::updateMixingStation(QVariantMap value) {
    replace(mixingStation_, std::move(value), &VORNEBridge::mixingStationChanged,
            &VORNEBridge::integrationTilesChanged);
}
void VORNEBridge::updateWaitingForKeyring(bool value) {
    // A bool is passed by value, so there is no move.
    replace(waitingForKeyring_, value, &VORNEBridge::waitingForKeyringChanged);
}
void VORNEBridge::updateGignetPresence(QVariantMap value) {
    replace(gignetPresence_, std::move(value), &VORNEBridge::gignetPresenceChanged,
            &VORNEBridge::integrationTilesChanged);
}

} // namespace vorne
