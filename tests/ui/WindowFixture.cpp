/*
 * Implements the shared fixture and helpers for the window tests. SetUp creates a bridge wired to
 * RecordingActions, which logs each action the QML calls in calls and writes the setter values
 * back into the bridge. loadWindow then registers that bridge as the instance Main.qml reads and
 * loads the window. Tests change state through the bridge or the set helpers and rely on settle to
 * finish bindings and polish; the lookup helpers and free functions walk the item tree and count
 * visible items only. TearDown destroys the engine before the bridge it reads.
 */
#include "WindowFixture.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFont>
#include <QKeyEvent>
#include <QQuickItem>
#include <QtPlugin>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>
#include <QtTest/QTest>

#include <chrono>
#include <functional>

// Imports the statically linked QML module, which qrc:/Vorne/Main.qml needs in order to resolve
// its types.
Q_IMPORT_QML_PLUGIN(VornePlugin)

namespace vorne::testing {

// Logs the call, then writes the value back so the field binding sees the new model value.
void RecordingActions::setUsername(std::string value) {
    calls.push_back("setUsername " + value);
    bridge->updateUsername(viewvalues::text(value));
}
void RecordingActions::setPassword(std::string value) {
    calls.push_back("setPassword " + value);
    bridge->updatePassword(viewvalues::text(value));
}
// Opens a bundle only when the ID matches one in the list last given to setBundles; none or an
// unknown ID leaves the open bundle unchanged.
void RecordingActions::setSelectedBundleID(std::optional<Uuid> value) {
    calls.push_back("setSelectedBundleID " + (value ? value->text() : std::string("none")));
    bridge->updateSelectedBundleID(viewvalues::optionalID(value));
    for (const auto& bundle : bundles) {
        if (value && bundle.bundleID == *value) bridge->updateOpenBundle(viewvalues::bundle(bundle));
    }
}
void RecordingActions::setSelectedWorkspaceID(std::optional<std::int64_t> value) {
    calls.push_back("setSelectedWorkspaceID " + (value ? std::to_string(*value) : std::string("none")));
    bridge->updateSelectedWorkspaceID(viewvalues::optionalID(value));
}

OfflineShowBundle makeBundle(std::string title, std::string gigDate, std::string workspaceName, std::int64_t showID) {
    OfflineShowBundle bundle;
    bundle.bundleID = Uuid::random();
    // Workspace ID 7 is the same one showOnlineSync lists and selects.
    bundle.workspace = {7, std::move(workspaceName), "Tampere"};
    bundle.show.id = showID;
    bundle.show.title = std::move(title);
    bundle.show.gigDate = std::move(gigDate);
    return bundle;
}

VorneSetlist makeSetlist(std::string id, std::string title, std::vector<VorneSong> songs) {
    VorneSetlist setlist;
    setlist.id = std::move(id);
    setlist.title = std::move(title);
    setlist.songs = std::move(songs);
    return setlist;
}

namespace {

VorneSong song(std::string id, std::string title, std::string subtitle, std::string duration) {
    return {std::move(id), std::move(title), std::move(subtitle), std::move(duration)};
}

} // namespace

OfflineShowBundle touringBundle() {
    // Three stored integration entries and two setlists, of three songs and one song.
    auto bundle = makeBundle("Pakkasyön kiertue · Tampere", "2026-12-18", "Revontuli Orkesteri", 4102);
    bundle.show.venueName = "Tavara-asema";
    bundle.show.city = "Tampere";
    bundle.integrations[IntegrationKey::ulma] = {IntegrationConnectionState::connected, "Synkattu 16.12. klo 14.05"};
    bundle.integrations[IntegrationKey::tolv] = {IntegrationConnectionState::connected, "Tracks-projekti valmiina"};
    bundle.integrations[IntegrationKey::vask] = {IntegrationConnectionState::disconnected, "Valoja ei ole paritettu"};
    bundle.setlists.push_back(
        makeSetlist("s1", "Pääsetti",
                    {song("a", "Revontulet", "intro + click", "4:12"), song("b", "Pakkasyö", "", "3:47"),
                     song("c", "Jäänmurtaja", "capo 2", "5:03")}));
    bundle.setlists.push_back(makeSetlist("s2", "Encore", {song("d", "Kotiinpaluu", "", "6:20")}));
    return bundle;
}

LiveShowState playingUnderExternalMaster() {
    LiveShowState live;
    live.revision = 128;
    live.sourceDeviceID = "TOLV-iPad-FOH";
    live.transportState = TransportState::playing;
    // The lease ends ten minutes after the current time, so it stays valid for the whole test.
    live.leaseExpiresAt = currentTime() + std::chrono::minutes(10);
    live.authority.songSelection = {AuthorityMode::external, "tolv", "TOLV · FOH-iPad"};
    return live;
}

void WindowFixture::showSignInPage() {
    // Every sign-in element is filled in, including the connected mixer, the ready server and a
    // notice, so all optional lines are shown.
    setMixingStation("connected", "Mixing Station on yhteydessä mikseriin.", "Behringer · X32");
    setServerStatus(ServiceStatus::ready(8788));
    bridge->updateNotice("Kirjautuminen epäonnistui. Tarkista käyttäjätunnus ja salasana.");
    bridge->updateAccessState("signedOut");
    settle();
}

void WindowFixture::showOfflinePackage() {
    // Index 0 opens the touring bundle. The third bundle has no title or date, so it covers empty
    // text.
    setBundles({touringBundle(), makeBundle("Joulukeikka", "2026-12-22", "Revontuli Orkesteri", 4103),
                makeBundle("", "", "Pakkasbändi", 4104)},
               0);
    setAgentStatus(ServiceStatus::ready(49658));
    // The server has failed while the agent is ready, so both status areas are filled in.
    setServerStatus(ServiceStatus::failed("Osoite on jo käytössä"));
    bridge->updateLocalPairingToken("3f9c0a6b2d4e48a1b7c5d9e0f1a2b3c4");
    setMixingStation("connected", "Mixing Station on yhteydessä mikseriin.", "Behringer · X32");
    bridge->updateLiveState(viewvalues::liveState(playingUnderExternalMaster()));
    bridge->updateNotice("Show-paketin tallennus epäonnistui: levy on täynnä.");
    bridge->updateAccessState("offlineReady");
    settle();
}

void WindowFixture::showOnlineSync(const std::vector<OfflineShowBundle>& bundles, const QString& notice) {
    // -1 leaves no bundle open on this screen.
    setBundles(bundles, -1);
    bridge->updateWorkspaces(
        viewvalues::workspaces({{7, "Revontuli Orkesteri", "Tampere"}, {8, "Pakkasbändi", "Oulu"}}));
    // The selected workspace is passed as the text "7", the same ID used for the workspace above.
    bridge->updateSelectedWorkspaceID("7");
    VorneShow first, second;
    first.id = 5001, first.title = "Talvifestivaali", first.gigDate = "2027-01-14";
    second.id = 5002, second.title = "", second.gigDate = "2027-02-02";
    bridge->updateCloudShows(viewvalues::cloudShows({first, second}));
    bridge->updateNotice(notice);
    bridge->updateAccessState("onlineReady");
    settle();
}

void WindowFixture::SetUp() {
    // The bridge is given the actions, and actions.bridge points back at it so the setters can
    // update the bridge.
    ownBridge = std::make_unique<VORNEBridge>(actions);
    actions.bridge = ownBridge.get();
    loadWindow(*ownBridge);
}

void WindowFixture::loadWindow(VORNEBridge& shown) {
    bridge = &shown;
    // The instance is set before the engine loads, because Main.qml reads it while loading.
    VORNEBridge::setInstance(bridge);
    engine = std::make_unique<QQmlApplicationEngine>();
    engine->load(QUrl(QStringLiteral("qrc:/Vorne/Main.qml")));
    ASSERT_FALSE(engine->rootObjects().isEmpty()) << "Main.qml did not load";
    window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
    ASSERT_NE(window, nullptr);
    settle();
}

void WindowFixture::closeWindow() {
    // The engine goes first, so no QML object is left holding the bridge when the instance is
    // cleared.
    engine.reset();
    window = nullptr;
    VORNEBridge::setInstance(nullptr);
}

void WindowFixture::TearDown() {
    closeWindow();
    // The bridge is destroyed only after the window that used it has been closed.
    ownBridge.reset();
}

// Polls in rounds of at most 10 ms and settles only on success; when the deadline expires it
// returns false without settling.
bool WindowFixture::processUntil(const std::function<bool()>& done, int milliseconds) {
    QDeadlineTimer deadline(milliseconds);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    settle();
    return true;
}

// Runs at most 10 rounds. Each round processes events, stops if no polish is pending, and
// otherwise waits up to a second for the polish.
void WindowFixture::settle() {
    for (int round = 0; round < 10; ++round) {
        QCoreApplication::processEvents();
        if (!QQuickTest::qIsPolishScheduled(window)) break;
        QQuickTest::qWaitForPolish(window, 1000);
    }
}

namespace {

// Visits every item, visible or not, parent before children.
void walk(QQuickItem* item, const std::function<void(QQuickItem*)>& visit) {
    visit(item);
    for (QQuickItem* child : item->childItems()) walk(child, visit);
}

} // namespace

QQuickItem* WindowFixture::findIn(QQuickItem* scope, const QString& objectName) const {
    QQuickItem* found = nullptr;
    walk(scope, [&](QQuickItem* item) {
        // Keeps the first visible match in visiting order, so an earlier match shadows later ones.
        if (!found && item->objectName() == objectName && item->isVisible()) found = item;
    });
    return found;
}

QQuickItem* WindowFixture::find(const QString& objectName) const { return findIn(window->contentItem(), objectName); }

std::vector<QQuickItem*> WindowFixture::findAll(const QString& objectName) const {
    std::vector<QQuickItem*> found;
    walk(window->contentItem(), [&](QQuickItem* item) {
        if (item->objectName() == objectName && item->isVisible()) found.push_back(item);
    });
    return found;
}

QStringList WindowFixture::visibleTexts(QQuickItem* scope) const {
    QStringList texts;
    // A null scope means the whole window content.
    walk(scope ? scope : window->contentItem(), [&](QQuickItem* item) {
        if (!item->isVisible()) return;
        // Button labels are text items inside the buttons, so they are found here as well.
        if (!item->inherits("QQuickText") && !item->inherits("QQuickTextEdit")) return;
        // Text in the icon font is a glyph, not words, so it is left out.
        if (item->property("font").value<QFont>().family() == QStringLiteral("Material Icons")) return;
        const QString text = item->property("text").toString();
        if (!text.isEmpty()) texts.append(text);
    });
    return texts;
}

bool WindowFixture::showsText(const QString& text, QQuickItem* scope) const {
    return visibleTexts(scope).contains(text);
}

QString WindowFixture::textOf(const QString& objectName) const {
    QQuickItem* item = find(objectName);
    // An empty string when no visible item has the name.
    return item ? item->property("text").toString() : QString();
}

void WindowFixture::click(QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    settle();
    // Scroll the nearest flickable so that the item is inside the window.
    for (QQuickItem* parent = item->parentItem(); parent; parent = parent->parentItem()) {
        if (!parent->inherits("QQuickFlickable")) continue;
        const QPointF inContent = item->mapToItem(parent->property("contentItem").value<QQuickItem*>(), QPointF(0, 0));
        const qreal maxY = std::max<qreal>(0, parent->property("contentHeight").toReal() - parent->height());
        // Scrolls to 40 pixels above the item, clamped to the content range, so the item's centre
        // is in view before the click.
        parent->setProperty("contentY", std::clamp<qreal>(inContent.y() - 40, 0, maxY));
        settle();
        break;
    }
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    // The centre is mapped to scene coordinates, which are the window coordinates the click uses.
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    settle();
}

void WindowFixture::pressKey(int key) {
    QTest::keyClick(window, Qt::Key(key));
    settle();
}

void WindowFixture::typeText(const QString& text) {
    for (const QChar c : text) {
        // Key_unknown with the character as the event text lets characters such as ä reach the
        // focused field without a key mapping.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(window, &press);
        QCoreApplication::sendEvent(window, &release);
    }
    settle();
}

void WindowFixture::setServerStatus(const ServiceStatus& status) {
    bridge->updateBravikCloudAgentStatus(viewvalues::serviceStatus(status));
    settle();
}

void WindowFixture::setAgentStatus(const ServiceStatus& status) {
    bridge->updateLocalAgentStatus(viewvalues::serviceStatus(status));
    settle();
}

void WindowFixture::setMixingStation(std::string state, std::string detail, std::string mixerLabel,
                                     std::string endpointLabel) {
    bridge->updateMixingStation(viewvalues::mixingStation(state, detail, mixerLabel, endpointLabel));
    settle();
}

void WindowFixture::setBundles(const std::vector<OfflineShowBundle>& bundles, int selected) {
    std::vector<OfflineShowPackageManifest> manifests;
    // Each bundle is converted into the manifest that the cached list shows.
    for (const auto& bundle : bundles) manifests.emplace_back(bundle);
    actions.bundles = bundles;
    bridge->updateCachedBundles(viewvalues::bundles(manifests));
    // A negative or out-of-range index opens no bundle and clears the selected ID.
    const bool any = selected >= 0 && std::size_t(selected) < bundles.size();
    bridge->updateOpenBundle(any ? QVariant(viewvalues::bundle(bundles[std::size_t(selected)]))
                                 : QVariant::fromValue(nullptr));
    bridge->updateSelectedBundleID(any ? viewvalues::text(bundles[std::size_t(selected)].bundleID.text()) : QString());
    settle();
}

QImage WindowFixture::screenshot() {
    settle();
    // Settles first so the grab shows the latest layout.
    return window->grabWindow();
}

} // namespace vorne::testing

namespace vorne::testing {

std::vector<QQuickItem*> visibleItems(QQuickItem* scope) {
    std::vector<QQuickItem*> items;
    std::function<void(QQuickItem*)> visit = [&](QQuickItem* item) {
        // Unlike walk, an invisible item hides its whole subtree.
        if (!item->isVisible()) return;
        items.push_back(item);
        for (QQuickItem* child : item->childItems()) visit(child);
    };
    visit(scope);
    return items;
}

std::vector<QQuickItem*> operableControls(QQuickItem* scope) {
    std::vector<QQuickItem*> controls;
    for (QQuickItem* item : visibleItems(scope))
        // A picker's own text field only shows its choice.
        if (item->parentItem() && item->parentItem()->inherits("QQuickComboBox"))
            continue;
        else if (item->inherits("QQuickAbstractButton") || item->inherits("QQuickTextField") ||
                 item->inherits("QQuickComboBox"))
            controls.push_back(item);
    return controls;
}

std::vector<QQuickItem*> wordTexts(QQuickItem* scope) {
    std::vector<QQuickItem*> texts;
    for (QQuickItem* item : visibleItems(scope)) {
        if (!item->inherits("QQuickText") && !item->inherits("QQuickTextEdit")) continue;
        // Applies the same filters as visibleTexts but returns the items, so their geometry can be
        // checked.
        if (item->property("font").value<QFont>().family() == QStringLiteral("Material Icons")) continue;
        if (!item->property("text").toString().isEmpty()) texts.push_back(item);
    }
    return texts;
}

QQuickItem* textItem(QQuickItem* scope, const QString& text) {
    // An invisible scope cuts off its subtree; the first exact match in depth-first order is
    // returned.
    if (!scope || !scope->isVisible()) return nullptr;
    if ((scope->inherits("QQuickText") || scope->inherits("QQuickTextEdit")) &&
        scope->property("text").toString() == text)
        return scope;
    for (QQuickItem* child : scope->childItems())
        if (QQuickItem* found = textItem(child, text)) return found;
    return nullptr;
}

} // namespace vorne::testing
