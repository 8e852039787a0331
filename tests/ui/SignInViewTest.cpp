/*
 * Drives the loaded main window through its access states and checks what the sign-in page shows
 * and which actions its controls record. Each test pushes values into the bridge with its update
 * calls and calls settle so bindings and layout finish. It then finds items by objectName and
 * reads their properties, or clicks and types so that entries are appended to actions.calls.
 * Before any update the window is in its loading state, so most tests switch to signedOut first,
 * the only state that shows the sign-in view.
 */
#include "WindowFixture.hpp"

#include <QColor>
#include <QFont>

namespace vorne::testing {
namespace {

class RootAndSignInTest : public WindowFixture {};

TEST_F(RootAndSignInTest, RootShowsTheScreenOfEachAccessState) {
    // Nothing has been pushed into the bridge yet, so these checks see the window exactly as it
    // loads.
    EXPECT_EQ(window->title(), "BRAVIK Cloud Server");
    EXPECT_EQ(window->minimumSize(), QSize(1024, 600)) << "the window cannot be made smaller";
    // The bound only proves that no practical maximum was set; any width above 10000 passes.
    EXPECT_GT(window->maximumSize().width(), 10000) << "and can be enlarged freely";
    EXPECT_EQ(visibleTexts(), QStringList{"Avataan BRAVIK Cloudia…"}) << "loading shows only the spinner";
    // Asserted first so the size check below never dereferences a null result.
    ASSERT_NE(find("loadingScreen"), nullptr);
    EXPECT_EQ(find("loadingScreen")->size(), window->size()) << "the spinner fills the window";

    const struct {
        const char* state;
        const char* screen;
    } cases[] = {{"signedOut", "signInView"},
                 {"offlineReady", "showControlView"},
                 {"onlineReady", "showControlView"},
                 {"loading", "loadingScreen"}};
    // Each state must show exactly one of the three screens. find skips invisible items, so a case
    // passes only if the expected screen is found and the other two are not. The last case goes
    // back to loading to prove the switch works in both directions.
    for (const auto& c : cases) {
        bridge->updateAccessState(c.state);
        // Without settle after the update, the QML bindings may not yet have swapped the screen,
        // and the check would see the previous state.
        settle();
        for (const char* screen : {"loadingScreen", "signInView", "showControlView"})
            EXPECT_EQ(find(screen) != nullptr, QString(screen) == c.screen) << c.state << " / " << screen;
    }
}

TEST_F(RootAndSignInTest, SignInFormWritesTheModelAndOnlyTheButtonSignsIn) {
    bridge->updateAccessState("signedOut");
    settle();
    for (const char* text : {"BRAVIK Cloud Server", "Paikallinen keikka- ja laiteagentti Linuxille",
                             "Käynnistä yhteinen paikallinen palvelin TOLV:n, VASK:n, ORMI:n ja mikseriyhteyksien "
                             "käyttöön. VORNE-showt synkronoidaan tarvittaessa BRAVIK Cloudista ennen lähtöä."})
        EXPECT_TRUE(showsText(text)) << text;
    EXPECT_EQ(find("usernameField")->property("placeholderText").toString(), "Sähköposti tai käyttäjänimi");
    EXPECT_EQ(find("passwordField")->property("placeholderText").toString(), "Salasana");

    // Return in the username field and Enter in the password field are both pressed, so neither
    // key may trigger a sign-in.
    click(find("usernameField"));
    typeText("ää@x");
    pressKey(Qt::Key_Return);
    click(find("passwordField"));
    typeText("pw");
    pressKey(Qt::Key_Enter);
    EXPECT_EQ(bridge->username(), "ää@x");
    EXPECT_EQ(bridge->password(), "pw");
    // Counts across every recorded call, not just the last, so a signIn hidden between the setters
    // would still be caught.
    EXPECT_EQ(std::count(actions.calls.begin(), actions.calls.end(), "signIn"), 0) << "Return does not sign in";
    // typeText sends one character at a time and each reaches setPassword, so the last call
    // carries the whole value "pw".
    EXPECT_EQ(actions.calls.back(), "setPassword pw") << "every keystroke is written";

    // The fields keep showing what the model holds after typing: a new value and an emptied password.
    bridge->updateUsername("crew@band.fi");
    bridge->updatePassword("");
    settle();
    EXPECT_EQ(find("usernameField")->property("text").toString(), "crew@band.fi");
    EXPECT_EQ(find("passwordField")->property("text").toString(), "");

    QQuickItem* button = find("signInButton");
    EXPECT_EQ(button->property("text").toString(), "Kirjaudu BRAVIK Cloudiin");
    click(button);
    EXPECT_EQ(actions.calls.back(), "signIn");

    // While the bridge reports work in progress, the button label changes and the button is
    // disabled.
    bridge->updateIsWorking(true);
    settle();
    // Cleared after settling so that only the click below could add a call.
    actions.calls.clear();
    EXPECT_EQ(button->property("text").toString(), "Kirjaudutaan…");
    EXPECT_FALSE(button->isEnabled());
    click(button);
    EXPECT_TRUE(actions.calls.empty()) << "a disabled button does nothing";
    // Only the button is locked while working; both fields stay editable.
    EXPECT_TRUE(find("usernameField")->isEnabled());
    EXPECT_TRUE(find("passwordField")->isEnabled());
}

// After a refused sign-in the page stays, with the packages on the computer one click away.
TEST_F(RootAndSignInTest, WithPackagesOnTheComputerTheOfflineViewIsOneClickAway) {
    bridge->updateAccessState("signedOut");
    settle();
    // With no cached bundle there is nothing to open offline, so the button is not shown at all.
    EXPECT_EQ(find("offlineButton"), nullptr) << "nothing to show offline without a package";

    setBundles({makeBundle("Keikka", "2026-05-01", "Bändi", 5)});
    bridge->updateNotice("Käyttäjänimi tai salasana on väärä.");
    settle();
    // The notice and the bundle arrive together, as after a refused sign-in; the page stays
    // signedOut and gains the button.
    QQuickItem* offline = find("offlineButton");
    ASSERT_NE(offline, nullptr);
    EXPECT_EQ(offline->property("text").toString(), "Offline-tila");
    EXPECT_TRUE(showsText("Käyttäjänimi tai salasana on väärä."));
    // Cleared so the click must produce exactly one recorded call.
    actions.calls.clear();
    click(offline);
    EXPECT_EQ(actions.calls, std::vector<std::string>{"useOfflineMode"});
}

TEST_F(RootAndSignInTest, TheTitleIsHeavyNotBlack) {
    bridge->updateAccessState("signedOut");
    settle();
    QQuickItem* title = find("signInTitle");
    ASSERT_NE(title, nullptr);
    const QFont font = title->property("font").value<QFont>();
    // ExtraBold, one step lighter than Black; the size is checked in pixels, not points.
    EXPECT_EQ(font.weight(), QFont::ExtraBold);
    EXPECT_EQ(font.pixelSize(), 48);
}

TEST_F(RootAndSignInTest, LauncherCardFollowsTheServerStatus) {
    bridge->updateAccessState("signedOut");
    // ready marks the cases whose card shows the running layout; failure is the extra line
    // expected for a failed start, or null.
    const struct {
        ServiceStatus status;
        bool ready;
        const char* failure;
    } cases[] = {{ServiceStatus::ready(8788), true, nullptr},
                 {ServiceStatus::ready(40123), true, nullptr},
                 {ServiceStatus::starting(), false, nullptr},
                 // A failed start stays in the card whatever the notice line says later.
                 {ServiceStatus::failed("Paikallista rajapintaa ei voitu avata porttiin 8788: portti on jo toisen "
                                        "ohjelman käytössä."),
                  false,
                  "BRAVIK Cloud Server ei käynnistynyt. Paikallista rajapintaa ei voitu avata porttiin 8788: portti on "
                  "jo toisen ohjelman käytössä."},
                 {ServiceStatus::stopped(), false, nullptr}};
    for (const auto& c : cases) {
        // The notice is written after the status each round, so a card that copied the notice line
        // would fail the text comparison.
        setServerStatus(c.status);
        bridge->updateNotice("Paikalliset show-paketit ovat valmiina ilman internetiä.");
        settle();
        QQuickItem* card = find("agentLauncher");
        const QStringList texts = visibleTexts(card);
        // Both ready cases expect the address with 8788, so the shown address is the same for port
        // 40123.
        QStringList expected =
            c.ready
                ? QStringList{"BRAVIK CLOUD SERVER · VALMIS", "Paikallinen API: http://localhost:8788", "Pysäytä"}
                : QStringList{"BRAVIK CLOUD SERVER",
                              "Käynnistä paikallinen API ja keikkaverkon palvelut ilman kirjautumista.", "Käynnistä"};
        // The failure text goes in as the third line, between the description and the button
        // label.
        if (c.failure) expected.insert(2, QString::fromUtf8(c.failure));
        EXPECT_EQ(texts, expected) << "port " << c.status.port() << " failure '" << c.status.text() << "'";

        actions.calls.clear();
        QQuickItem* button = find("launcherButton");
        // The button stays enabled in every status, including starting; its click maps to stop
        // only when ready.
        EXPECT_TRUE(button->isEnabled());
        click(button);
        EXPECT_EQ(actions.calls, std::vector<std::string>{c.ready ? "stopLocalAgent" : "startLocalAgent"});
    }
}

TEST_F(RootAndSignInTest, MixingStationCardShowsEachProbeState) {
    bridge->updateAccessState("signedOut");
    const struct {
        const char* state;
        const char* label;
        bool endpoint;
    } cases[] = {{"checking", "TARKISTETAAN", false},
                 {"connected", "YHDISTETTY", true},
                 {"available", "AUKI · EI MIKSERIÄ", false},
                 {"unavailable", "EI LÖYDY", false}};
    for (const auto& c : cases) {
        // Detail, mixer label and endpoint are the same in every case; only the state decides
        // which of them the card shows.
        setMixingStation(c.state, "Yksityiskohta", "Behringer · X32", "REST 127.0.0.1:8080 · OSC UDP 3000");
        QStringList expected{QString("MIXING STATION · ") + c.label, "Yksityiskohta"};
        // Only the connected state adds the endpoint line; the mixer label never appears in this
        // card.
        if (c.endpoint) expected.append("REST 127.0.0.1:8080 · OSC UDP 3000");
        EXPECT_EQ(visibleTexts(find("mixingStationStatus")), expected) << c.state;
    }
}

TEST_F(RootAndSignInTest, NoticeIsTheLastLineAndWrapsInsideThePage) {
    bridge->updateAccessState("signedOut");
    settle();
    QQuickItem* notice = find("noticeLine");
    // The empty notice item is still found, but visibleTexts skips empty strings, so it adds
    // nothing to the list.
    ASSERT_NE(notice, nullptr) << "an empty notice keeps its place";
    EXPECT_EQ(visibleTexts().last(), "Käynnistä") << "nothing follows the launcher but the (empty) notice";
    const qreal width = notice->width();

    // Eight repeats make the notice long enough to need several lines.
    bridge->updateNotice(QString("Kirjautuminen epäonnistui. ").repeated(8));
    settle();
    EXPECT_EQ(visibleTexts().last(), bridge->notice());
    // The width stays the same, so the long text wraps instead of widening the item; more than two
    // lines and at most 520 pixels confirm it.
    EXPECT_EQ(notice->width(), width);
    EXPECT_GT(notice->property("lineCount").toInt(), 2);
    EXPECT_LE(notice->width(), 520);
    EXPECT_EQ(notice->property("color").value<QColor>(), QColor("#ff9f0a"));
}

TEST_F(RootAndSignInTest, AKeyringThatKeepsACallWaitingIsNamedUntilTheCallEnds) {
    const QString hint = "Odotetaan avainnipun avaamista…";
    const struct {
        const char* state;
        QStringList waiting;
    } cases[] = {{"loading", {"Avataan BRAVIK Cloudia…", hint}}, {"signedOut", {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        bridge->updateAccessState(c.state);
        settle();
        // Each case checks that the hint is absent before the flag, present while it is set, and
        // gone once it is cleared.
        EXPECT_FALSE(showsText(hint));
        bridge->updateWaitingForKeyring(true);
        settle();
        EXPECT_TRUE(showsText(hint));
        if (!c.waiting.isEmpty()) {
            EXPECT_EQ(visibleTexts(), c.waiting);
        }
        bridge->updateWaitingForKeyring(false);
        settle();
        EXPECT_FALSE(showsText(hint));
    }
}

} // namespace
} // namespace vorne::testing
