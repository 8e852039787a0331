/*
 * Tests of the show control view, driven through WindowFixture. Each test pushes state into the
 * bridge with its update calls, then calls settle() so the QML bindings catch up. It then finds
 * items by object name with find/findAll and checks their texts, enabled state and colours. Clicks
 * and key presses are checked only through the strings they leave in actions.calls. An update that
 * is not followed by settle() is not yet visible to find, so every step keeps the order of update,
 * settle, then inspect.
 */
#include "WindowFixture.hpp"

#include <QColor>

namespace vorne::testing {
namespace {

class ShowControlViewTest : public WindowFixture {
protected:
    // Every test starts offline-ready. Tests that need the online sync section switch the access
    // state to "onlineReady" themselves.
    void SetUp() override {
        WindowFixture::SetUp();
        bridge->updateAccessState("offlineReady");
        settle();
    }
    // Publishes two cloud gigs and then sets the working flag. The second gig has an empty title,
    // so its row must show the untitled placeholder. The trailing settle() makes the gig rows
    // exist before a caller runs findAll("gigRow").
    void showGigs(bool working) {
        VorneShow a, b;
        a.id = 11, a.title = "Talvifestivaali", a.gigDate = "2027-01-14";
        b.id = 12, b.title = "", b.gigDate = "2027-02-02";
        bridge->updateCloudShows(viewvalues::cloudShows({a, b}));
        bridge->updateIsWorking(working);
        settle();
    }
};

// A button's label colour as drawn.
QColor labelColour(QQuickItem* button) {
    // Reads the colour of the button's content item, which is the label as drawn. With no content
    // item it returns an invalid QColor, which matches neither expected colour, so the test fails
    // instead of dereferencing null.
    auto* label = button->property("contentItem").value<QQuickItem*>();
    return label ? label->property("color").value<QColor>() : QColor();
}

TEST_F(ShowControlViewTest, DisabledButtonsDimTheirLabels) {
    const QColor enabledLabel("#ececef"), dimmedLabel("#6c6c72");
    bridge->updateAccessState("onlineReady");
    setBundles({makeBundle("Pakkasyö", "2026-12-18", "Revontuli")}, 0);
    // Each case names a button and the conditions that show it. A non-empty workspace list swaps
    // the workspace fetch button for the gig fetch button. The mixing state is the one applied in
    // the second phase, where the button must be disabled.
    const struct {
        const char* button;
        bool withWorkspaces;
        const char* mixingState;
    } cases[] = {
        {"fetchWorkspacesButton", false, "unavailable"},
        {"fetchShowsButton", true, "unavailable"},
        {"checkNowButton", false, "checking"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        // Each pass first resets to an enabled form: the workspace list as the case needs, mixing
        // "unavailable", and not working. The enabled colour is therefore checked before the
        // dimmed one.
        bridge->updateWorkspaces(c.withWorkspaces ? viewvalues::workspaces({{7, "Revontuli", "Tampere"}})
                                                  : QVariantList{});
        bridge->updateSelectedWorkspaceID(c.withWorkspaces ? "7" : "");
        setMixingStation("unavailable", "Ei löydy.");
        bridge->updateIsWorking(false);
        settle();
        QQuickItem* button = find(c.button);
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isEnabled());
        EXPECT_EQ(labelColour(button), enabledLabel);

        // Only one cause disables each button. For "checking" the working flag stays false, so
        // only the check in progress disables checkNowButton. For the two "unavailable" cases the
        // flag becomes true, which disables the fetch buttons.
        setMixingStation(c.mixingState, "Tarkistetaan.");
        bridge->updateIsWorking(std::string{c.mixingState} != "checking");
        settle();
        button = find(c.button);
        ASSERT_NE(button, nullptr);
        ASSERT_FALSE(button->isEnabled());
        EXPECT_EQ(labelColour(button), dimmedLabel);
    }
}

TEST_F(ShowControlViewTest, WithoutPackagesTheListAndTheDetailShowTheirEmptyStates) {
    EXPECT_TRUE(showsText("PAIKALLISET SHOW-PAKETIT"));
    EXPECT_TRUE(showsText("Ei synkronoituja keikkoja"));
    EXPECT_TRUE(findAll("bundleRow").empty());
    QQuickItem* empty = find("noPackageView");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(visibleTexts(empty),
              (QStringList{"Ei paikallista show-pakettia",
                           "Kirjaudu verkossa ja synkronoi oikea keikka BRAVIK Cloudista ennen lähtöä."}));
    EXPECT_EQ(find("showDetailView"), nullptr);
    EXPECT_TRUE(showsText("BRAVIK Cloud")) << "the sidebar's title";
    ASSERT_NE(find("sidebarFooter"), nullptr) << "the footer is there with an empty notice";
}

TEST_F(ShowControlViewTest, PackageRowsOpenAndTheListSelectionOnlySelects) {
    // The first bundle has an empty title and the second an empty date. The rows therefore test
    // the untitled placeholder and show that a row keeps its " · " separator when the date is
    // empty.
    auto first = makeBundle("", "2026-12-18", "Revontuli", 1);
    auto second = makeBundle("Joulukeikka", "", "Pakkasbändi", 2);
    // An index of -1 selects no bundle, so the empty detail stays until a row is chosen.
    setBundles({first, second}, -1);
    EXPECT_FALSE(showsText("Ei synkronoituja keikkoja"));
    const auto rows = findAll("bundleRow");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(visibleTexts(rows[0]), (QStringList{"Nimetön keikka", "2026-12-18 · Revontuli"}));
    EXPECT_EQ(visibleTexts(rows[1]), (QStringList{"Joulukeikka", " · Pakkasbändi"}));
    EXPECT_NE(find("noPackageView"), nullptr) << "nothing selected yet";

    // A click records "select" with the row's index, not the bundle's id.
    click(rows[1]);
    EXPECT_EQ(actions.calls, std::vector<std::string>{"select 1"});

    // Arrow keys move the list selection, which writes only the selected id.
    actions.calls.clear();
    // From row 1, Key_Up moves to row 0. The arrow keys write the bundle's id text, unlike the
    // index-based click.
    pressKey(Qt::Key_Up);
    EXPECT_EQ(actions.calls, std::vector<std::string>{"setSelectedBundleID " + first.bundleID.text()});
    EXPECT_NE(find("showDetailView"), nullptr) << "the detail column follows the selection";
    EXPECT_EQ(find("noPackageView"), nullptr);
    // The first bundle's show title is empty, yet the detail title reads the workspace name passed
    // as makeBundle's third argument.
    EXPECT_EQ(textOf("detailTitle"), "Revontuli") << "the page's title is the workspace name";
    pressKey(Qt::Key_Down);
    EXPECT_EQ(actions.calls.back(), "setSelectedBundleID " + second.bundleID.text());
    EXPECT_EQ(textOf("detailTitle"), "Pakkasbändi");
}

TEST_F(ShowControlViewTest, ToolbarLabelsAndActionsFollowTheStatusAndTheAccessState) {
    // Only ready maps to stopping the server. Starting, failed and stopped all offer a start, so a
    // start in progress can be retried.
    const struct {
        ServiceStatus status;
        const char* label;
        const char* call;
    } cases[] = {{ServiceStatus::ready(8788), "Pysäytä palvelin", "stopLocalAgent"},
                 {ServiceStatus::starting(), "Käynnistä palvelin", "startLocalAgent"},
                 {ServiceStatus::failed("rikki"), "Käynnistä palvelin", "startLocalAgent"},
                 {ServiceStatus::stopped(), "Käynnistä palvelin", "startLocalAgent"}};
    for (const auto& c : cases) {
        setServerStatus(c.status);
        EXPECT_EQ(textOf("serverButton"), c.label);
        actions.calls.clear();
        click(find("serverButton"));
        EXPECT_EQ(actions.calls, std::vector<std::string>{c.call}) << c.label;
    }

    actions.calls.clear();
    // The mode button only records the call and does not change the access state itself. The test
    // therefore sets "onlineReady" before checking the other label.
    EXPECT_EQ(textOf("modeButton"), "Synkronoi verkossa");
    click(find("modeButton"));
    bridge->updateAccessState("onlineReady");
    settle();
    EXPECT_EQ(textOf("modeButton"), "Offline-tila");
    click(find("modeButton"));
    EXPECT_EQ(textOf("signOutButton"), "Kirjaudu ulos");
    click(find("signOutButton"));
    EXPECT_EQ(actions.calls, (std::vector<std::string>{"loadWorkspaces", "useOfflineMode", "signOut"}));

    // While a cloud operation runs the toolbar stays usable.
    bridge->updateIsWorking(true);
    settle();
    for (const char* name : {"serverButton", "modeButton", "signOutButton"})
        EXPECT_TRUE(find(name)->isEnabled()) << name;
}

TEST_F(ShowControlViewTest, SyncSectionFormsFollowAccessStateWorkspacesAndWork) {
    // While offline-ready the whole sync section is absent, not merely disabled.
    EXPECT_FALSE(showsText("SYNKRONOI BRAVIK CLOUDISTA")) << "absent while offline";
    EXPECT_EQ(find("fetchWorkspacesButton"), nullptr);

    bridge->updateAccessState("onlineReady");
    settle();
    EXPECT_TRUE(showsText("SYNKRONOI BRAVIK CLOUDISTA"));
    QQuickItem* fetch = find("fetchWorkspacesButton");
    ASSERT_NE(fetch, nullptr);
    EXPECT_EQ(find("workspacePicker"), nullptr);
    EXPECT_EQ(fetch->property("text").toString(), "Hae bändityötilat");
    click(fetch);
    EXPECT_EQ(actions.calls, std::vector<std::string>{"loadWorkspaces"});
    // The same fetch pointer stays in use: while working, its label changes and it disables in
    // place.
    bridge->updateIsWorking(true);
    settle();
    EXPECT_EQ(fetch->property("text").toString(), "Haetaan…");
    EXPECT_FALSE(fetch->isEnabled());

    // Workspaces, none selected: the gig fetch waits for a choice.
    bridge->updateIsWorking(false);
    // The second id is larger than a 32-bit int holds. The selection call must still carry all
    // thirteen digits.
    bridge->updateWorkspaces(viewvalues::workspaces({{7, "Revontuli", ""}, {9000000000000, "Pakkasbändi", ""}}));
    settle();
    // Once workspaces exist, the single fetch button gives way to the picker and the gig fetch
    // button.
    EXPECT_EQ(find("fetchWorkspacesButton"), nullptr);
    EXPECT_TRUE(showsText("Työtila"));
    QQuickItem* picker = find("workspacePicker");
    QQuickItem* shows = find("fetchShowsButton");
    ASSERT_NE(picker, nullptr);
    ASSERT_NE(shows, nullptr);
    EXPECT_EQ(shows->property("text").toString(), "Hae keikat");
    // The gig fetch stays disabled while no workspace id is selected.
    EXPECT_FALSE(shows->isEnabled());

    // Choosing in the picker's popup, as a user does, writes the selected workspace; a large id
    // survives the trip.
    actions.calls.clear();
    // The popup opens and closes asynchronously, so processUntil runs the event loop until
    // "opened" and later until the popup is hidden. The click lands on the delegate text found
    // inside the popup's content item, as a real user's would.
    click(picker);
    auto* popup = picker->property("popup").value<QObject*>();
    ASSERT_NE(popup, nullptr);
    ASSERT_TRUE(processUntil([&] { return popup->property("opened").toBool(); })) << "the picker's menu did not open";
    click(textItem(popup->property("contentItem").value<QQuickItem*>(), "Pakkasbändi"));
    ASSERT_TRUE(processUntil([&] { return !popup->property("visible").toBool(); })) << "the menu stayed open";
    EXPECT_EQ(actions.calls, std::vector<std::string>{"setSelectedWorkspaceID 9000000000000"});
    EXPECT_EQ(picker->property("currentIndex").toInt(), 1);
    EXPECT_EQ(picker->property("displayText").toString(), "Pakkasbändi");
    EXPECT_TRUE(shows->isEnabled());
    click(shows);
    EXPECT_EQ(actions.calls.back(), "loadShows");

    // Gig rows list in the given order. Clicking one records "synchronize" with the row's index,
    // as bundle rows do with "select".
    showGigs(false);
    auto gigs = findAll("gigRow");
    ASSERT_EQ(gigs.size(), 2u);
    EXPECT_EQ(visibleTexts(gigs[0]), (QStringList{"Talvifestivaali", "2027-01-14"}));
    EXPECT_EQ(visibleTexts(gigs[1]), (QStringList{"Nimetön keikka", "2027-02-02"}));
    click(gigs[1]);
    EXPECT_EQ(actions.calls.back(), "synchronize 1");

    // While working: the fetch reads "Haetaan…", it and every gig row are disabled; the picker
    // and the package rows are not.
    setBundles({makeBundle("Keikka", "2026-12-18", "Revontuli")}, -1);
    showGigs(true);
    actions.calls.clear();
    EXPECT_EQ(shows->property("text").toString(), "Haetaan…");
    EXPECT_FALSE(shows->isEnabled());
    for (QQuickItem* gig : findAll("gigRow")) EXPECT_FALSE(gig->isEnabled());
    // A disabled gig row swallows the click and records no call.
    click(findAll("gigRow")[0]);
    EXPECT_TRUE(actions.calls.empty());
    EXPECT_TRUE(picker->isEnabled());
    EXPECT_TRUE(find("bundleRow")->isEnabled());

    // Signing out empties the lists: the single fetch button is back.
    bridge->updateIsWorking(false);
    // An empty workspace list, as after signing out, brings back the single workspace fetch button
    // and removes the picker.
    bridge->updateWorkspaces({});
    settle();
    EXPECT_NE(find("fetchWorkspacesButton"), nullptr);
    EXPECT_EQ(find("workspacePicker"), nullptr);
}

TEST_F(ShowControlViewTest, FooterShowsTheNoticeInAtMostThreeLines) {
    // A short notice fits on one line.
    bridge->updateNotice("Paikallinen show-paketti avattu.");
    settle();
    QQuickItem* notice = find("footerNotice");
    EXPECT_EQ(notice->property("text").toString(), "Paikallinen show-paketti avattu.");
    EXPECT_EQ(notice->property("lineCount").toInt(), 1);

    // The sentence repeated ten times is far longer than three lines. The footer clamps it to
    // three lines and reports it as truncated.
    bridge->updateNotice(QString("BRAVIK Cloud Serverin show-ohjausta ei voitu käynnistää. ").repeated(10));
    settle();
    EXPECT_EQ(notice->property("lineCount").toInt(), 3);
    EXPECT_TRUE(notice->property("truncated").toBool());
}

} // namespace
} // namespace vorne::testing
