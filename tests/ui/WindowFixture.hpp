#pragma once

#include "ui/VORNEBridge.hpp"
#include "ui/ViewValues.hpp"

#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// Readable failure messages for Qt's texts.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& texts, std::ostream* out) {
    *out << "{";
    for (const auto& text : texts) *out << " \"" << text.toStdString() << "\"";
    *out << " }";
}

namespace vorne::testing {

// Stands in for the application model behind the bridge: records every call and, like the model,
// publishes the written properties back.
class RecordingActions : public VORNEBridgeActions {
public:
    VORNEBridge* bridge = nullptr;
    std::vector<std::string> calls;
    // The packages listed, so a selection opens its package as the model would.
    std::vector<OfflineShowBundle> bundles;

    void setUsername(std::string value) override;
    void setPassword(std::string value) override;
    void setSelectedBundleID(std::optional<Uuid> value) override;
    void setSelectedWorkspaceID(std::optional<std::int64_t> value) override;
    void signIn() override { calls.push_back("signIn"); }
    void loadWorkspaces() override { calls.push_back("loadWorkspaces"); }
    void useOfflineMode() override { calls.push_back("useOfflineMode"); }
    void loadShows() override { calls.push_back("loadShows"); }
    void synchronize(std::size_t index) override { calls.push_back("synchronize " + std::to_string(index)); }
    void signOut() override { calls.push_back("signOut"); }
    void startLocalAgent() override { calls.push_back("startLocalAgent"); }
    void stopLocalAgent() override { calls.push_back("stopLocalAgent"); }
    void rotateGignetPairingToken() override { calls.push_back("rotateGignetPairingToken"); }
    void select(std::size_t index) override { calls.push_back("select " + std::to_string(index)); }
    void refreshMixingStation() override { calls.push_back("refreshMixingStation"); }
};

// Records of a small touring show, for the packages the views list.
OfflineShowBundle makeBundle(std::string title, std::string gigDate, std::string workspaceName,
                             std::int64_t showID = 1);
VorneSetlist makeSetlist(std::string id, std::string title, std::vector<VorneSong> songs);
// A package with every part of the detail page filled in: a venue, adapters, two setlists.
OfflineShowBundle touringBundle();
// A show playing at revision 128 under a TOLV master whose lease runs ten more minutes.
LiveShowState playingUnderExternalMaster();

// The window as the application shows it (Main.qml over a bridge of our own), rendered offscreen.
class WindowFixture : public ::testing::Test {
protected:
    // Shows the window over a bridge of our own, whose actions are recorded.
    void SetUp() override;
    void TearDown() override;
    // Loads Main.qml over `shown`.
    void loadWindow(VORNEBridge& shown);
    void closeWindow();

    // Lets bindings, layouts and loaders settle.
    void settle();
    // Runs the event loop until `done` holds; false when the time ran out first.
    bool processUntil(const std::function<bool()>& done, int milliseconds = 8000);

    // The first item of that object name that is visible, or null.
    QQuickItem* find(const QString& objectName) const;
    QQuickItem* findIn(QQuickItem* scope, const QString& objectName) const;
    std::vector<QQuickItem*> findAll(const QString& objectName) const;
    // Every text a visible text item or control shows, in tree order; icon glyphs are left out.
    QStringList visibleTexts(QQuickItem* scope = nullptr) const;
    bool showsText(const QString& text, QQuickItem* scope = nullptr) const;
    // The text of a visible item by object name (empty when there is none).
    QString textOf(const QString& objectName) const;

    // A real mouse click in the middle of the item, scrolled into view first.
    void click(QQuickItem* item);
    void pressKey(int key);
    // Types into the focused item as a keyboard would, one key event a character.
    void typeText(const QString& text);

    // The state of each service in the bridge's own values.
    void setServerStatus(const ServiceStatus& status);
    void setAgentStatus(const ServiceStatus& status);
    void setMixingStation(std::string state, std::string detail, std::string mixerLabel = {},
                          std::string endpointLabel = "REST 127.0.0.1:8080 · OSC UDP 3000");
    void setBundles(const std::vector<OfflineShowBundle>& bundles, int selected = 0);

    QImage screenshot();

    // Whole screens as a user meets them, each with every kind of text and control it can show.
    // Signed out, with a sign-in failure in the notice line and Mixing Station connected.
    void showSignInPage();
    // Working offline on the first of three packages, the LAN link ready, the local API failed,
    // an external master holding a lease.
    void showOfflinePackage();
    // Online with workspaces and two gigs to sync, no package open, `bundles` in the sidebar.
    void showOnlineSync(const std::vector<OfflineShowBundle>& bundles = {touringBundle()},
                        const QString& notice = QStringLiteral("Valitse keikka."));

    RecordingActions actions;
    std::unique_ptr<VORNEBridge> ownBridge;
    VORNEBridge* bridge = nullptr; // the one the window shows
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow* window = nullptr;
};

} // namespace vorne::testing

namespace vorne::testing {

// The visible text item that shows exactly `text` inside `scope`, or null.
QQuickItem* textItem(QQuickItem* scope, const QString& text);
// Every visible item under `scope` (itself included), in tree order.
std::vector<QQuickItem*> visibleItems(QQuickItem* scope);
// The controls a user operates (buttons, rows, fields, pickers) among them.
std::vector<QQuickItem*> operableControls(QQuickItem* scope);
// The text items among them that show words (icon glyphs left out).
std::vector<QQuickItem*> wordTexts(QQuickItem* scope);

} // namespace vorne::testing
