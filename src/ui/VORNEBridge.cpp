#include "ui/VORNEBridge.hpp"

#include "ui/ViewValues.hpp"

#include <QQmlEngine>

namespace vorne {

namespace {
VORNEBridge* currentInstance = nullptr;
}

VORNEBridge::VORNEBridge(VORNEBridgeActions& actions, QObject* parent)
    : QObject(parent),
      actions_(actions),
      liveState_(viewvalues::liveState(LiveShowState::initial)),
      localAgentStatus_(viewvalues::serviceStatus(viewvalues::ServiceStatusKind::stopped)),
      bravikCloudAgentStatus_(viewvalues::serviceStatus(viewvalues::ServiceStatusKind::stopped)),
      mixingStation_(viewvalues::mixingStation("checking", "", "", "")) {}

VORNEBridge::~VORNEBridge() {
    if (currentInstance == this) currentInstance = nullptr;
}

void VORNEBridge::setInstance(VORNEBridge* bridge) { currentInstance = bridge; }

VORNEBridge* VORNEBridge::create(QQmlEngine*, QJSEngine*) {
    Q_ASSERT(currentInstance != nullptr);
    // The application owns the bridge; the engine must not delete it with itself.
    QJSEngine::setObjectOwnership(currentInstance, QJSEngine::CppOwnership);
    return currentInstance;
}

QVariant VORNEBridge::selectedBundle() const {
    if (!selectedBundleID_.isEmpty())
        for (const auto& bundle : cachedBundles_)
            if (bundle.toMap().value("bundleID").toString() == selectedBundleID_) return bundle;
    return QVariant::fromValue(nullptr);
}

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
    if (cloudShowIndex >= 0 && cloudShowIndex < cloudShows_.size()) actions_.synchronize(std::size_t(cloudShowIndex));
}
void VORNEBridge::signOut() { actions_.signOut(); }
void VORNEBridge::startLocalAgent() { actions_.startLocalAgent(); }
void VORNEBridge::stopLocalAgent() { actions_.stopLocalAgent(); }
void VORNEBridge::rotateGignetPairingToken() { actions_.rotateGignetPairingToken(); }
void VORNEBridge::select(int bundleIndex) {
    if (bundleIndex >= 0 && bundleIndex < cachedBundles_.size()) actions_.select(std::size_t(bundleIndex));
}
void VORNEBridge::refreshMixingStation() { actions_.refreshMixingStation(); }

void VORNEBridge::updateAccessState(QString value) {
    accessState_ = std::move(value);
    emit accessStateChanged();
}
void VORNEBridge::updateCachedBundles(QVariantList value) {
    cachedBundles_ = std::move(value);
    emit cachedBundlesChanged();
    emit selectedBundleChanged();
}
void VORNEBridge::updateWorkspaces(QVariantList value) {
    workspaces_ = std::move(value);
    emit workspacesChanged();
}
void VORNEBridge::updateCloudShows(QVariantList value) {
    cloudShows_ = std::move(value);
    emit cloudShowsChanged();
}
void VORNEBridge::updateLiveState(QVariantMap value) {
    liveState_ = std::move(value);
    emit liveStateChanged();
}
void VORNEBridge::updateSelectedBundleID(QString value) {
    selectedBundleID_ = std::move(value);
    emit selectedBundleIDChanged();
    emit selectedBundleChanged();
}
void VORNEBridge::updateSelectedWorkspaceID(QString value) {
    selectedWorkspaceID_ = std::move(value);
    emit selectedWorkspaceIDChanged();
}
void VORNEBridge::updateUsername(QString value) {
    username_ = std::move(value);
    emit usernameChanged();
}
void VORNEBridge::updatePassword(QString value) {
    password_ = std::move(value);
    emit passwordChanged();
}
void VORNEBridge::updateNotice(QString value) {
    notice_ = std::move(value);
    emit noticeChanged();
}
void VORNEBridge::updateIsWorking(bool value) {
    isWorking_ = value;
    emit isWorkingChanged();
}
void VORNEBridge::updateLocalAgentStatus(QVariantMap value) {
    localAgentStatus_ = std::move(value);
    emit localAgentStatusChanged();
}
void VORNEBridge::updateLocalPairingToken(QString value) {
    localPairingToken_ = std::move(value);
    emit localPairingTokenChanged();
}
void VORNEBridge::updateBravikCloudAgentStatus(QVariantMap value) {
    bravikCloudAgentStatus_ = std::move(value);
    emit bravikCloudAgentStatusChanged();
}
void VORNEBridge::updateMixingStation(QVariantMap value) {
    mixingStation_ = std::move(value);
    emit mixingStationChanged();
}

} // namespace vorne
