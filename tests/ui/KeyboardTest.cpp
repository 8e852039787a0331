/*
 * Drives the window by key presses alone and checks the keyboard focus: where it lands when each
 * screen opens, the order in which Tab visits controls, that every focused control is inside the
 * window and drawn differently, and where the focus goes when the form under it is replaced. The
 * helpers build on one another: tabRound collects one cycle of Tab stops, expectEveryStopSeen
 * focuses each stop in turn, and showsFocus compares screenshots of an item with and without
 * focus. State is pushed through the fixture's bridge, and settle runs before the scene is read so
 * the view has caught up. actions.calls records what the view asked of the model, and the last
 * entry shows which request a key triggered.
 */
#include "WindowFixture.hpp"

#include <QImage>

#include <algorithm>
#include <set>

namespace vorne::testing {
namespace {

class KeyboardTest : public WindowFixture {
protected:
    // Null when no item in the window holds active focus, and tabRound treats that as the end of a
    // round.
    QQuickItem* focused() const { return window->activeFocusItem(); }

    // Whether the item looks different with the keyboard focus than without it: the focus is
    // taken away and given back, and the item's own rectangle compared in the two images.
    bool showsFocus(QQuickItem* item) {
        // The item's local rectangle is mapped to scene coordinates and rounded outward to whole
        // pixels, so the crop covers all of it even when the item sits at a fractional position.
        const QRect area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect();
        const QImage with = screenshot().copy(area);
        item->setFocus(false);
        settle();
        // If the item still holds active focus after it was cleared, the two images could not
        // differ because of focus, so the answer is false rather than a misleading comparison.
        if (item->hasActiveFocus()) return false;
        const QImage without = screenshot().copy(area);
        // The Tab reason is used because Qt Quick Controls set visualFocus only for Tab, Backtab
        // and shortcut focus reasons, so the ring comes back as it was.
        item->forceActiveFocus(Qt::TabFocusReason);
        settle();
        // Any single differing pixel counts as shown focus, and identical crops mean no visible
        // focus.
        return with != without;
    }

    // The Tab stops of one round, from the first after the current focus.
    std::vector<QQuickItem*> tabRound() {
        std::vector<QQuickItem*> stops;
        // The 40 presses bound the walk so that a chain which never returns to its first stop
        // still ends, at the cost of cutting off rounds longer than 40 stops.
        for (int press = 0; press < 40; ++press) {
            pressKey(Qt::Key_Tab);
            QQuickItem* item = focused();
            // The round closes when the focus is lost or comes back to the first stop: after A, B
            // and C, a Tab back onto A returns {A, B, C}. The item focused before the call
            // therefore comes last.
            if (!item || (!stops.empty() && item == stops.front())) break;
            stops.push_back(item);
        }
        return stops;
    }

    // Each stop is shown whole inside the window and looks focused.
    void expectEveryStopSeen(const std::vector<QQuickItem*>& stops) {
        const QRectF inside(QPointF(0, 0), window->size());
        for (QQuickItem* stop : stops) {
            // Both the object name and the class name are used, so a failure still identifies a
            // stop that has no object name.
            const std::string name = (stop->objectName() + " " + stop->metaObject()->className()).toStdString();
            // The area is measured only after settle, so the check sees the item's position after
            // the view has reacted to the focus change.
            stop->forceActiveFocus(Qt::TabFocusReason);
            settle();
            const QRectF area = stop->mapRectToScene(QRectF(0, 0, stop->width(), stop->height()));
            EXPECT_TRUE(stop->isVisible() && stop->width() > 0 && stop->height() > 0) << name;
            // contains requires the whole rectangle, so a stop that is partly clipped by the
            // window edge also fails.
            EXPECT_TRUE(inside.contains(area)) << name << " has the focus out of sight";
            EXPECT_TRUE(showsFocus(stop)) << name << " shows no focus";
        }
    }

    // Which part of the show-control view holds the item, in reading order.
    int part(QQuickItem* item) const {
        const char* parts[] = {"toolbar", "sidebar", "detailColumn"};
        // Each scope is tested in reading order (toolbar 0, sidebar 1, detailColumn 2), and the
        // first one that is the item or contains it decides. An item outside all three gives -1.
        for (int i = 0; i < 3; ++i)
            if (QQuickItem* scope = find(parts[i]); scope == item || scope->isAncestorOf(item)) return i;
        return -1;
    }
};

TEST_F(KeyboardTest, TheSignInPageStartsInTheUserNameAndReturnSignsNothingIn) {
    bridge->updateAccessState("signedOut");
    settle();
    ASSERT_EQ(focused(), find("usernameField"))
        << focused()->metaObject()->className() << " " << focused()->objectName().toStdString();
    typeText("ulla@example.fi");
    // Return in the user-name field must neither submit nor swallow the following Tab, which still
    // has to reach the password field.
    pressKey(Qt::Key_Return);
    pressKey(Qt::Key_Tab);
    EXPECT_EQ(focused(), find("passwordField"));
    typeText("salasana");
    pressKey(Qt::Key_Return);
    pressKey(Qt::Key_Enter);
    EXPECT_EQ(bridge->username(), "ulla@example.fi");
    EXPECT_EQ(bridge->password(), "salasana");
    // Neither Return nor Enter in the fields started a sign-in, yet both typed values reached the
    // bridge.
    EXPECT_EQ(std::count(actions.calls.begin(), actions.calls.end(), "signIn"), 0);
    pressKey(Qt::Key_Tab);
    EXPECT_EQ(focused(), find("signInButton"));

    const auto stops = tabRound();
    // Because tabRound starts after signInButton and closes on its first stop, this proves the
    // page has exactly these four stops, wrapping from the button to the launcher.
    EXPECT_EQ(stops, (std::vector<QQuickItem*>{find("launcherButton"), find("usernameField"), find("passwordField"),
                                               find("signInButton")}));
    expectEveryStopSeen(stops);
}

TEST_F(KeyboardTest, TabReadsToolbarSidebarAndContentAndEveryStopShowsItsFocus) {
    showOfflinePackage();
    bridge->updateAccessState("onlineReady");
    settle();
    auto stops = tabRound();
    // Read from the toolbar on, wherever the page put the focus first.
    const auto first = std::find(stops.begin(), stops.end(), find("serverButton"));
    ASSERT_NE(first, stops.end());
    // The round is rotated so that serverButton comes first. For example, [row, row, serverButton,
    // modeButton] becomes [serverButton, modeButton, row, row], and reading order is checked from
    // the toolbar on.
    std::rotate(stops.begin(), first, stops.end());
    // The size check protects the indexing below before any stop is read.
    ASSERT_GE(stops.size(), 8u);
    EXPECT_EQ(stops[0], find("serverButton"));
    EXPECT_EQ(stops[1], find("modeButton"));
    EXPECT_EQ(stops[2], find("signOutButton"));
    int lastPart = 0;
    std::set<int> parts;
    for (QQuickItem* stop : stops) {
        const int now = part(stop);
        // lastPart only grows, so each stop must lie in the same part as the previous one or a
        // later part. A stop outside every part gives -1 and fails here as well.
        EXPECT_GE(now, lastPart) << stop->objectName().toStdString() << " comes too late in the Tab order";
        lastPart = std::max(lastPart, now);
        parts.insert(now);
    }
    expectEveryStopSeen(stops);
    // Every part contributes at least one stop, and since the set must be exactly {0, 1, 2}, no
    // stop lies outside them.
    EXPECT_EQ(parts, (std::set<int>{0, 1, 2}));
    // Each of the three package rows is a Tab stop of its own, not one stop for the whole list.
    EXPECT_EQ(std::count_if(stops.begin(), stops.end(), [](QQuickItem* s) { return s->objectName() == "bundleRow"; }),
              3);
}

TEST_F(KeyboardTest, ArrowKeysInThePackageListCarryTheVisibleFocus) {
    showOfflinePackage();
    const auto rows = findAll("bundleRow");
    ASSERT_EQ(rows.size(), 3u);
    rows[0]->forceActiveFocus(Qt::TabFocusReason);
    settle();
    pressKey(Qt::Key_Down);
    // One Down press from the first row selects the second package by its bundle ID, taken from
    // the bridge's cached list at index 1.
    EXPECT_EQ(actions.calls.back(),
              "setSelectedBundleID " + bridge->cachedBundles()[1].toMap()["bundleID"].toString().toStdString());
    EXPECT_EQ(focused(), rows[1]);
    EXPECT_TRUE(rows[1]->property("visualFocus").toBool());
    EXPECT_TRUE(showsFocus(rows[1]));
}

TEST_F(KeyboardTest, EveryScreenOpensWithTheFocusOnAControl) {
    bridge->updateAccessState("signedOut");
    settle();
    EXPECT_EQ(focused(), find("usernameField"));
    // Signing in replaces the page: the focus goes to the open package, with its ring.
    setBundles({touringBundle(), makeBundle("Joulukeikka", "2026-12-22", "Revontuli", 2)}, 1);
    bridge->updateAccessState("onlineReady");
    settle();
    const auto rows = findAll("bundleRow");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(focused(), rows[1]);
    EXPECT_TRUE(showsFocus(rows[1]));
    // Without a package, on the toolbar's first button.
    bridge->updateAccessState("signedOut");
    settle();
    setBundles({}, -1);
    bridge->updateAccessState("offlineReady");
    settle();
    EXPECT_EQ(focused(), find("serverButton"));
}

TEST_F(KeyboardTest, AFormReplacedUnderTheFocusHandsItToItsFirstControl) {
    // The LAN link's card: Space on "Käynnistä", the link starts, the focus is on the pairing code.
    showOfflinePackage();
    setAgentStatus(ServiceStatus::stopped());
    QQuickItem* start = find("agentStartButton");
    ASSERT_NE(start, nullptr);
    start->forceActiveFocus(Qt::TabFocusReason);
    settle();
    // Space activates the focused button, just as a click does.
    pressKey(Qt::Key_Space);
    EXPECT_EQ(actions.calls.back(), "startLocalAgent");
    setAgentStatus(ServiceStatus::starting());
    // The status passes through starting to ready, which replaces the card's form; the focus must
    // not be lost with the removed button.
    setAgentStatus(ServiceStatus::ready(49658));
    ASSERT_NE(find("pairingCode"), nullptr);
    EXPECT_EQ(focused(), find("pairingCode"));
    // Stopped again under the focus: back on "Käynnistä".
    setAgentStatus(ServiceStatus::stopped());
    EXPECT_EQ(focused(), find("agentStartButton"));

    // The sign-in page's launcher: "Käynnistä" gives way to "Pysäytä" and the focus goes along.
    bridge->updateAccessState("signedOut");
    setServerStatus(ServiceStatus::stopped());
    settle();
    find("launcherButton")->forceActiveFocus(Qt::TabFocusReason);
    // The launcher keeps the same object name across both of its labels, so the focus check and
    // the text check read the same item.
    pressKey(Qt::Key_Space);
    setServerStatus(ServiceStatus::ready(8788));
    settle();
    ASSERT_NE(focused(), nullptr);
    EXPECT_EQ(focused(), find("launcherButton"));
    EXPECT_EQ(focused()->property("text").toString(), "Pysäytä");
}

TEST_F(KeyboardTest, TheRingStaysOnAButtonThatIsBusyForAMomentAfterSpace) {
    showOfflinePackage();
    QQuickItem* check = find("checkNowButton");
    ASSERT_NE(check, nullptr);
    check->forceActiveFocus(Qt::TabFocusReason);
    settle();
    ASSERT_TRUE(showsFocus(check));
    pressKey(Qt::Key_Space);
    EXPECT_EQ(actions.calls.back(), "refreshMixingStation");
    // Going through checking disables the button briefly before connected restores it; the focus
    // and the ring must both survive that moment.
    setMixingStation("checking", "");
    setMixingStation("connected", "Mixing Station on yhteydessä mikseriin.", "Behringer · X32");
    EXPECT_EQ(focused(), check);
    EXPECT_TRUE(showsFocus(check)) << "the ring went with the moment the button was disabled";

    // A click is no keyboard: no ring after it.
    find("serverButton")->forceActiveFocus(Qt::TabFocusReason);
    settle();
    // A click focuses with a mouse reason, which gives no visualFocus, so the same busy cycle must
    // end without a ring.
    click(check);
    setMixingStation("checking", "");
    setMixingStation("connected", "Mixing Station on yhteydessä mikseriin.", "Behringer · X32");
    EXPECT_EQ(focused(), check);
    EXPECT_FALSE(showsFocus(check)) << "the ring showed after a click";
}

TEST_F(KeyboardTest, ATourOfPackagesAndALongGigListMakeOnlyTheRowsNearTheirView) {
    // Rows as the bridge gives them; only the fields a row shows.
    QVariantList packages;
    // The 1000 packages each get a random ID, so every row can be told apart by its selection
    // call.
    for (int i = 0; i < 1000; ++i) {
        packages.append(QVariantMap{{"bundleID", QString::fromStdString(Uuid::random().text())},
                                    {"title", QString("Keikka %1").arg(i)},
                                    {"gigDate", "2026-05-01"},
                                    {"workspaceName", "Revontuli"}});
    }
    bridge->updateAccessState("offlineReady");
    bridge->updateCachedBundles(packages);
    bridge->updateSelectedBundleID(packages[0].toMap()["bundleID"].toString());
    settle();
    // Fewer than 120 row items exist for 1000 packages, so the list creates only the rows near its
    // view.
    EXPECT_LT(findAll("bundleRow").size(), 120u);

    // The arrow keys walk the list past the rows first made, and the focus goes along.
    findAll("bundleRow").front()->forceActiveFocus(Qt::TabFocusReason);
    settle();
    // 150 Down presses from row 0 select package 150, which lies beyond the rows created at first,
    // so rows must be created as the focus moves.
    for (int step = 0; step < 150; ++step) pressKey(Qt::Key_Down);
    EXPECT_EQ(actions.calls.back(),
              "setSelectedBundleID " + packages[150].toMap()["bundleID"].toString().toStdString());
    ASSERT_NE(focused(), nullptr);
    EXPECT_EQ(focused()->property("title").toString(), "Keikka 150");
    EXPECT_TRUE(showsFocus(focused()));
    // After the walk the number of row items is still bounded; the rows that were passed were not
    // all kept.
    EXPECT_LT(findAll("bundleRow").size(), 120u);

    std::vector<VorneShow> gigs(5000);
    // The 5000 gigs get IDs 1 to 5000 and share one date.
    for (std::size_t i = 0; i < gigs.size(); ++i) gigs[i].id = std::int64_t(i + 1), gigs[i].gigDate = "2027-01-14";
    bridge->updateAccessState("onlineReady");
    bridge->updateWorkspaces(viewvalues::workspaces({{7, "Revontuli", "Tampere"}}));
    bridge->updateSelectedWorkspaceID("7");
    bridge->updateCloudShows(viewvalues::cloudShows(gigs));
    bridge->updateCachedBundles({});
    settle();
    // Some gig rows exist but far fewer than 5000, so the gig list is also built lazily.
    EXPECT_GT(findAll("gigRow").size(), 5u) << "the gigs in view are not shown";
    EXPECT_LT(findAll("gigRow").size(), 120u);
}

} // namespace
} // namespace vorne::testing
