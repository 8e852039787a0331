#pragma once

#include "app/PublishedValues.hpp"

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

class QQmlEngine;
class QJSEngine;

namespace vorne {

// What the window can ask of the application model: the four properties the views write and the
// operations behind the buttons. The product forwards each to the model; tests record them.
class VORNEBridgeActions {
public:
    virtual ~VORNEBridgeActions() = default;

    virtual void setUsername(std::string value) = 0;
    virtual void setPassword(std::string value) = 0;
    virtual void setSelectedBundleID(std::optional<Uuid> value) = 0;
    virtual void setSelectedWorkspaceID(std::optional<std::int64_t> value) = 0;

    virtual void signIn() = 0;
    // Starts a task on the main executor that awaits the operation.
    virtual void loadWorkspaces() = 0;
    virtual void useOfflineMode() = 0;
    virtual void loadShows() = 0;
    // Index into the cloud gigs last published.
    virtual void synchronize(std::size_t cloudShowIndex) = 0;
    virtual void signOut() = 0;
    virtual void startLocalAgent() = 0;
    virtual void stopLocalAgent() = 0;
    virtual void rotateGignetPairingToken() = 0;
    // Index into the packages last published.
    virtual void select(std::size_t bundleIndex) = 0;
    // Starts a task on the main executor that awaits the refresh.
    virtual void refreshMixingStation() = 0;
};

// The one object QML sees: a mirror of the model's published properties in QML values, and its
// operations. The views read only this; its values change only through the update functions,
// which the model's observer calls after each assignment. Values' shapes are made by ViewValues.
class VORNEBridge : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

    Q_PROPERTY(QString accessState READ accessState NOTIFY accessStateChanged)
    Q_PROPERTY(QVariantList cachedBundles READ cachedBundles NOTIFY cachedBundlesChanged)
    Q_PROPERTY(QVariantList workspaces READ workspaces NOTIFY workspacesChanged)
    Q_PROPERTY(QVariantList cloudShows READ cloudShows NOTIFY cloudShowsChanged)
    Q_PROPERTY(QVariantMap liveState READ liveState NOTIFY liveStateChanged)
    Q_PROPERTY(
        QString selectedBundleID READ selectedBundleID WRITE writeSelectedBundleID NOTIFY selectedBundleIDChanged)
    Q_PROPERTY(QString selectedWorkspaceID READ selectedWorkspaceID WRITE writeSelectedWorkspaceID NOTIFY
                   selectedWorkspaceIDChanged)
    Q_PROPERTY(QString username READ username WRITE writeUsername NOTIFY usernameChanged)
    Q_PROPERTY(QString password READ password WRITE writePassword NOTIFY passwordChanged)
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
    Q_PROPERTY(bool isWorking READ isWorking NOTIFY isWorkingChanged)
    Q_PROPERTY(QString synchronizingShowID READ synchronizingShowID NOTIFY synchronizingShowIDChanged)
    Q_PROPERTY(QVariantMap localAgentStatus READ localAgentStatus NOTIFY localAgentStatusChanged)
    Q_PROPERTY(QString localPairingToken READ localPairingToken NOTIFY localPairingTokenChanged)
    Q_PROPERTY(QVariantMap bravikCloudAgentStatus READ bravikCloudAgentStatus NOTIFY bravikCloudAgentStatusChanged)
    Q_PROPERTY(QVariantMap mixingStation READ mixingStation NOTIFY mixingStationChanged)
    Q_PROPERTY(bool waitingForKeyring READ waitingForKeyring NOTIFY waitingForKeyringChanged)
    Q_PROPERTY(QVariantMap gignetPresence READ gignetPresence NOTIFY gignetPresenceChanged)
    Q_PROPERTY(QVariant selectedBundle READ selectedBundle NOTIFY selectedBundleChanged)
    Q_PROPERTY(QVariantList integrationTiles READ integrationTiles NOTIFY integrationTilesChanged)

public:
    // No default constructor: QML must take the instance the application made, not build its own.
    explicit VORNEBridge(VORNEBridgeActions& actions, QObject* parent = nullptr);
    ~VORNEBridge() override;

    // The instance QML's singleton resolves to; set before the QML engine loads the window.
    static void setInstance(VORNEBridge* bridge);
    static VORNEBridge* create(QQmlEngine* qmlEngine, QJSEngine* jsEngine);

    // Read by QML.
    QString accessState() const { return accessState_; }
    QVariantList cachedBundles() const { return cachedBundles_; }
    QVariantList workspaces() const { return workspaces_; }
    QVariantList cloudShows() const { return cloudShows_; }
    QVariantMap liveState() const { return liveState_; }
    QString selectedBundleID() const { return selectedBundleID_; }
    QString selectedWorkspaceID() const { return selectedWorkspaceID_; }
    QString username() const { return username_; }
    QString password() const { return password_; }
    QString notice() const { return notice_; }
    bool isWorking() const { return isWorking_; }
    QString synchronizingShowID() const { return synchronizingShowID_; }
    QVariantMap localAgentStatus() const { return localAgentStatus_; }
    QString localPairingToken() const { return localPairingToken_; }
    QVariantMap bravikCloudAgentStatus() const { return bravikCloudAgentStatus_; }
    QVariantMap mixingStation() const { return mixingStation_; }
    bool waitingForKeyring() const { return waitingForKeyring_; }
    QVariantMap gignetPresence() const { return gignetPresence_; }
    // The first package whose id is the selected one; null when there is none.
    QVariant selectedBundle() const;
    // The selected package's adapter tiles with the live Mixing Station, TOLV and VASK ones
    // (ViewValues' rule).
    QVariantList integrationTiles() const;

    // Written by QML: forwarded to the model, which publishes the value back.
    void writeSelectedBundleID(const QString& value);
    void writeSelectedWorkspaceID(const QString& value);
    void writeUsername(const QString& value);
    void writePassword(const QString& value);

    Q_INVOKABLE void signIn();
    Q_INVOKABLE void loadWorkspaces();
    Q_INVOKABLE void useOfflineMode();
    Q_INVOKABLE void loadShows();
    Q_INVOKABLE void synchronize(int cloudShowIndex);
    Q_INVOKABLE void signOut();
    Q_INVOKABLE void startLocalAgent();
    Q_INVOKABLE void stopLocalAgent();
    Q_INVOKABLE void rotateGignetPairingToken();
    Q_INVOKABLE void select(int bundleIndex);
    Q_INVOKABLE void refreshMixingStation();

    // Updates from the model: each announces its property, also when the value is equal.
    void updateAccessState(QString value);
    void updateCachedBundles(QVariantList value);
    // The open package, as viewvalues::bundle() gives it, or null; shown while it is the selected one.
    void updateOpenBundle(QVariant value);
    void updateWorkspaces(QVariantList value);
    void updateCloudShows(QVariantList value);
    void updateLiveState(QVariantMap value);
    void updateSelectedBundleID(QString value);
    void updateSelectedWorkspaceID(QString value);
    void updateUsername(QString value);
    void updatePassword(QString value);
    void updateNotice(QString value);
    void updateIsWorking(bool value);
    void updateSynchronizingShowID(QString value);
    void updateLocalAgentStatus(QVariantMap value);
    void updateLocalPairingToken(QString value);
    void updateBravikCloudAgentStatus(QVariantMap value);
    void updateMixingStation(QVariantMap value);
    void updateWaitingForKeyring(bool value);
    void updateGignetPresence(QVariantMap value);

signals:
    void accessStateChanged();
    void cachedBundlesChanged();
    void workspacesChanged();
    void cloudShowsChanged();
    void liveStateChanged();
    void selectedBundleIDChanged();
    void selectedWorkspaceIDChanged();
    void usernameChanged();
    void passwordChanged();
    void noticeChanged();
    void isWorkingChanged();
    void synchronizingShowIDChanged();
    void localAgentStatusChanged();
    void localPairingTokenChanged();
    void bravikCloudAgentStatusChanged();
    void mixingStationChanged();
    void waitingForKeyringChanged();
    void gignetPresenceChanged();
    void selectedBundleChanged();
    void integrationTilesChanged();

private:
    template <class Value, class... Signals>
    void replace(Value& field, Value value, Signals... changed);

    VORNEBridgeActions& actions_;

    QString accessState_ = QStringLiteral("loading");
    QVariantList cachedBundles_;
    QVariant openBundle_;
    QVariantList workspaces_;
    QVariantList cloudShows_;
    QVariantMap liveState_;
    QString selectedBundleID_;
    QString selectedWorkspaceID_;
    QString username_;
    QString password_;
    QString notice_;
    bool isWorking_ = false;
    QString synchronizingShowID_;
    QVariantMap localAgentStatus_;
    QString localPairingToken_;
    QVariantMap bravikCloudAgentStatus_;
    QVariantMap mixingStation_;
    bool waitingForKeyring_ = false;
    QVariantMap gignetPresence_;
};

} // namespace vorne
