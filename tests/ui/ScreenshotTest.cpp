#include "WindowFixture.hpp"

#include <QDir>
#include <QSet>

#include <chrono>

namespace vorne::testing {
namespace {

template <class Visit>
void walkVisibleTexts(QQuickItem* item, const Visit& visit) {
    if (!item->isVisible()) return;
    if (item->inherits("QQuickText")) visit(item);
    for (QQuickItem* child : item->childItems()) walkVisibleTexts(child, visit);
}

class ScreenshotTest : public WindowFixture {
protected:
    // Saves the window's image and checks that it is the window's size and not one flat colour.
    void capture(const QString& name, QSize size = QSize(1120, 720)) {
        const QImage image = screenshot();
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), window->size() * window->devicePixelRatio()) << name.toStdString();
        EXPECT_EQ(window->size(), size);

        const QRgb background = image.pixel(2, image.height() - 2);
        QSet<QRgb> colours;
        qint64 differing = 0;
        for (int y = 0; y < image.height(); y += 2)
            for (int x = 0; x < image.width(); x += 2) {
                const QRgb pixel = image.pixel(x, y);
                colours.insert(pixel);
                if (pixel != background) ++differing;
            }
        EXPECT_LT(qGray(background), 60) << name.toStdString() << " is not dark";
        EXPECT_GT(colours.size(), 50) << name.toStdString() << " looks blank";
        EXPECT_GT(differing, 200) << name.toStdString() << " looks blank";

        // Texts from the model are shown as they are: no text item reads markup.
        walkVisibleTexts(window->contentItem(), [&](QQuickItem* text) {
            if (text->parentItem() && text->parentItem()->inherits("QQuickIconLabel")) return; // a button's own label
            if (text->parentItem() && text->parentItem()->inherits("QQuickTextField")) return; // our own placeholder
            EXPECT_EQ(text->property("textFormat").toInt(), 0)
                << name.toStdString() << ": " << text->property("text").toString().toStdString() << " in "
                << text->parentItem()->metaObject()->className();
        });

        QDir().mkpath(VORNE_UI_SCREENSHOT_DIR);
        EXPECT_TRUE(image.save(QStringLiteral(VORNE_UI_SCREENSHOT_DIR "/") + name + ".png"));
    }
};

TEST_F(ScreenshotTest, EveryScreenRendersReadably) {
    // Start-up: the model is still restoring.
    capture("1-loading");
    // The keyring keeps the restore waiting.
    bridge->updateWaitingForKeyring(true);
    settle();
    capture("1-loading-keyring");
    bridge->updateWaitingForKeyring(false);

    // Signed out, Mixing Station not found, the local server ready.
    setMixingStation("unavailable", "Mixing Stationin REST-rajapinta ei vastaa osoitteessa 127.0.0.1:8080.");
    setServerStatus(ServiceStatus::ready(8788));
    bridge->updateNotice("Kirjautuminen epäonnistui. Tarkista käyttäjätunnus ja salasana. <b>401</b>");
    bridge->updateUsername("valot@revontuli.fi");
    bridge->updatePassword("salasana");
    bridge->updateAccessState("signedOut");
    settle();
    capture("2-signed-out");

    // Offline with two packages and the LAN link ready.
    auto first = touringBundle();
    auto second = makeBundle("Joulukeikka", "2026-12-22", "Revontuli Orkesteri", 4103);
    setBundles({first, second}, 0);
    setAgentStatus(ServiceStatus::ready(49658));
    bridge->updateLocalPairingToken("3f9c0a6b2d4e48a1b7c5d9e0f1a2b3c4");
    setMixingStation("connected", "Mixing Station on yhteydessä mikseriin.", "Behringer · X32");
    bridge->updateNotice("Paikalliset show-paketit ovat valmiina ilman internetiä.");
    bridge->updateAccessState("offlineReady");
    settle();
    capture("3-offline-ready");

    // Online with workspaces and gigs, nothing selected yet in the detail column.
    showOnlineSync({first, second}, QStringLiteral("Bändityötilat haettu BRAVIK Cloudista."));
    capture("4-online-ready");

    // The detail page of a playing show under an external master with a running lease.
    setBundles({first, second}, 0);
    auto live = playingUnderExternalMaster();
    live.authority.transport = {AuthorityMode::external, "tolv", ""};
    bridge->updateLiveState(viewvalues::liveState(live));
    bridge->updateAccessState("offlineReady");
    settle();
    capture("5-detail-playing");

    // The same page scrolled to its adapter tiles and setlists.
    QQuickItem* page = find("showDetailView");
    ASSERT_NE(page, nullptr);
    auto* flickable = page->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(flickable, nullptr);
    flickable->setProperty("contentY", flickable->property("contentHeight").toReal() - flickable->height());
    capture("6-detail-rundown");

    // Online while a fetch runs and Mixing Station is being checked: the fetch button and
    // "Tarkista nyt" are disabled and their labels dimmed.
    bridge->updateWorkspaces({});
    bridge->updateCloudShows({});
    bridge->updateIsWorking(true);
    setMixingStation("checking", "Tarkistetaan tämän tietokoneen Mixing Station -rajapinta…");
    bridge->updateNotice("Haetaan bändityötiloja…");
    bridge->updateAccessState("onlineReady");
    settle();
    flickable = find("showDetailView")->property("contentItem").value<QQuickItem*>();
    flickable->setProperty("contentY", 0);
    capture("7-working-disabled");
}

TEST_F(ScreenshotTest, TheSmallestWindowAndTheKeyboardFocus) {
    showOfflinePackage();
    find("bundleRow")->forceActiveFocus(Qt::TabFocusReason);
    capture("8-focus-on-package-row");

    // A slow sync: the gig being synced turns its spinner while the other rows wait, dimmed.
    showOnlineSync();
    bridge->updateIsWorking(true);
    bridge->updateSynchronizingShowID("5001");
    QTest::qWait(400); // the spinner fades in
    capture("9-gig-syncing");

    // The tiles with a TOLV master and a VASK peer paired, scrolled into view; no tooltip in the way.
    QTest::mouseMove(window, QPoint(2, 2));
    showOfflinePackage();
    bridge->updateGignetPresence(viewvalues::gignetPresence({1, 1, "BRAVIK Gignet #2"}));
    settle();
    QQuickItem* tiles = find("integrations");
    ASSERT_NE(tiles, nullptr);
    auto* page = find("showDetailView")->property("contentItem").value<QQuickItem*>();
    page->setProperty("contentY",
                      tiles->mapToItem(page->property("contentItem").value<QQuickItem*>(), QPointF()).y() - 300);
    capture("11-tiles-peers-paired");

    // Each service failed: the LAN link on its card, the local API on the sign-in page.
    page->setProperty("contentY", 0);
    setAgentStatus(ServiceStatus::failed(
        "Lähiverkon yhteyttä ei voitu avata porttiin 49658: portti on jo toisen ohjelman käytössä."));
    bridge->updateNotice("Paikallinen show-paketti avattu.");
    settle();
    capture("12-link-failed");
    // Space on the start button leaves the ring on it, also after the form was replaced.
    find("agentStartButton")->forceActiveFocus(Qt::TabFocusReason);
    pressKey(Qt::Key_Space);
    setAgentStatus(ServiceStatus::starting());
    setAgentStatus(ServiceStatus::ready(49658));
    capture("13-focus-after-start");
    setServerStatus(ServiceStatus::failed(
        "Paikallista rajapintaa ei voitu avata porttiin 8788: portti on jo toisen ohjelman käytössä."));
    bridge->updateNotice("Paikalliset show-paketit ovat valmiina ilman internetiä.");
    bridge->updateAccessState("signedOut");
    settle();
    capture("14-local-api-failed");
    bridge->updateAccessState("offlineReady");

    window->resize(window->minimumSize());
    auto bundle = touringBundle();
    bundle.show.title = "Ensimmäinen keikka Pakkasyön kiertueella Tampereen Tavara-asemalla";
    setBundles({bundle, makeBundle("Joulukeikka", "2026-12-22", "Revontuli Orkesteri", 4103)}, 0);
    settle();
    capture("10-smallest-window", QSize(1024, 600));
}

// The sign-in page after the cloud refused the session, with packages on the computer.
TEST_F(ScreenshotTest, TheSignInPageAfterTheSessionExpired) {
    setServerStatus(ServiceStatus::ready(8788));
    setBundles({touringBundle()}, 0);
    bridge->updateUsername("valot@revontuli.fi");
    bridge->updatePassword("uusi salasana");
    bridge->updateNotice("Istunto on vanhentunut. Kirjaudu uudelleen.");
    bridge->updateAccessState("signedOut");
    settle();
    capture("11-session-expired");
}

} // namespace
} // namespace vorne::testing
