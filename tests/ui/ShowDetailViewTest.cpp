/*
 * Tests of the show detail page. Each test opens with one offline bundle selected, so the page
 * exists. Each then changes one input at a time: live state through live(), service statuses, the
 * mixing probe, or the bundle's setlists and integration entries. Helpers flatten a group box into
 * its title and visible texts, find a text item's colour by its text, and scroll the page's
 * content so that lazily made song rows exist. QLocale's default is changed in one test and
 * restored at its end.
 */
#include "WindowFixture.hpp"

#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QFontMetricsF>
#include <QLocale>
#include <QtQuickTest/quicktest.h>
#include <QtTest/QTest>
#include <algorithm>

#include <chrono>

namespace vorne::testing {
namespace {

// Expected state colours, as the tests use them. Green marks ready or connected, orange marks
// pending, checking or an ended lease, red marks a failed start, and secondary marks neutral or
// absent states.
const QColor green("#32d74b"), orange("#ff9f0a"), red("#ff9389"), secondary("#a9a9b0");

class ShowDetailViewTest : public WindowFixture {
protected:
    void SetUp() override {
        WindowFixture::SetUp();
        bridge->updateAccessState("offlineReady");
        // Index 0 selects the bundle, so the detail page replaces the empty form.
        show(makeBundle("Pakkasyö", "2026-12-18", "Revontuli"));
    }
    // Replaces the whole bundle list with this one bundle and selects it. Each call therefore
    // starts the header and tiles afresh.
    void show(const OfflineShowBundle& bundle) { setBundles({bundle}, 0); }
    void live(const LiveShowState& state) {
        bridge->updateLiveState(viewvalues::liveState(state));
        settle();
    }
    QStringList textsOf(const QString& name) { return visibleTexts(find(name)); }
    // Scrolls the page to `fraction` of its way down, as a user would, so the songs there are made.
    void scrollPage(qreal fraction) {
        // The page's content item is scrolled directly. most is contentHeight minus the view
        // height, clamped at zero so that a short page stays at the top. For example,
        // contentHeight 3000 and height 600 give most 2400, and a fraction of 0.5 sets contentY to
        // 1200.
        auto* page = find("showDetailView")->property("contentItem").value<QQuickItem*>();
        const qreal most = std::max<qreal>(0, page->property("contentHeight").toReal() - page->height());
        page->setProperty("contentY", most * fraction);
        settle();
    }
    // A group box: its title, then the texts of its content.
    QStringList boxTexts(const QString& name) {
        QQuickItem* box = find(name);
        // A missing box yields an empty list, so a comparison fails with a visible difference
        // instead of dereferencing null.
        if (!box) return {};
        return QStringList{box->property("title").toString()} +
               visibleTexts(box->property("contentItem").value<QQuickItem*>());
    }
    QColor colourOf(const QString& scope, const QString& text) {
        // If no item in the scope shows the text, the result is an invalid QColor, which matches
        // no expected colour.
        QQuickItem* item = textItem(find(scope), text);
        return item ? item->property("color").value<QColor>() : QColor();
    }
};

TEST_F(ShowDetailViewTest, HeaderJoinsTheNonEmptyPlaceParts) {
    // Empty place parts are dropped along with their separators. For example, date "2026-12-18",
    // no venue and city "Tampere" give "2026-12-18 · Tampere". An empty title shows the untitled
    // placeholder.
    const struct {
        const char* title;
        const char* date;
        const char* venue;
        const char* city;
        const char* shownTitle;
        const char* line;
    } cases[] = {
        {"Pakkasyö", "2026-12-18", "Tavara-asema", "Tampere", "Pakkasyö", "2026-12-18 · Tavara-asema · Tampere"},
        {"", "", "Tavara-asema", "", "Nimetön keikka", "Tavara-asema"},
        {"X", "2026-12-18", "", "Tampere", "X", "2026-12-18 · Tampere"},
        {"X", "", "", "", "X", ""}};
    for (const auto& c : cases) {
        auto bundle = makeBundle(c.title, c.date, "Revontuli");
        bundle.show.venueName = c.venue;
        bundle.show.city = c.city;
        show(bundle);
        QStringList expected{c.shownTitle};
        // With every place part empty, headerPlace holds "" and is not among the visible texts, so
        // the expected list leaves the line out.
        if (*c.line) expected.append(c.line);
        expected.append("OFFLINE-VALMIS");
        EXPECT_EQ(textsOf("header"), expected) << c.title << "/" << c.venue;
        EXPECT_EQ(textOf("headerPlace"), c.line);
    }
    EXPECT_EQ(colourOf("header", "OFFLINE-VALMIS"), green);
}

// Only external mode shows its label as the summary, falling back to a generic text when the label
// is empty. The other modes ignore the label "x", and every non-external mode shares the same
// note.
TEST_F(ShowDetailViewTest, AuthorityCardSummarisesEachModeAndTheState) {
    const struct {
        AuthorityMode mode;
        const char* label;
        const char* summary;
        const char* note;
    } cases[] = {{AuthorityMode::external, "", "Ulkoinen master", "VORNE seuraa eikä lähetä GO:ta."},
                 {AuthorityMode::external, "TOLV · FOH", "TOLV · FOH", "VORNE seuraa eikä lähetä GO:ta."},
                 {AuthorityMode::vorne, "x", "VORNE", "Ei aktiivista paikallisohjausta."},
                 {AuthorityMode::manual, "x", "Käsiohjaus", "Ei aktiivista paikallisohjausta."},
                 {AuthorityMode::unavailable, "x", "Ei BRAVIK Gignetiä", "Ei aktiivista paikallisohjausta."}};
    for (const auto& c : cases) {
        LiveShowState state;
        // 9007199254740993 is 2^53 + 1. A double would round it to 9007199254740992, so the text
        // "Revisio 9007199254740993" proves the revision stays an integer all the way to the view.
        state.revision = 9007199254740993; // more digits than a double keeps
        state.transportState = TransportState::paused;
        state.authority.songSelection = {c.mode, "tolv", c.label};
        // The transport is fixed to manual, so only the song-selection half of the expected list
        // varies between cases.
        state.authority.transport = {AuthorityMode::manual, "", ""};
        live(state);
        EXPECT_EQ(boxTexts("authorityCard"),
                  (QStringList{"LIVE-OHJAUS", "KAPPALEVALINTA", c.summary, c.note, "TOISTO", "Käsiohjaus",
                               "Ei aktiivista paikallisohjausta.", "TILA", "TAUOLLA", "Revisio 9007199254740993"}))
            << c.summary;
    }
}

TEST_F(ShowDetailViewTest, MasterAndLeaseLinesNeedASourceDeviceAndTheLeaseColourFollowsTheClock) {
    LiveShowState state;
    // An expiry with no source device shows neither the lease line nor the master line.
    state.leaseExpiresAt = currentTime() + std::chrono::hours(1);
    live(state);
    EXPECT_EQ(find("leaseLine"), nullptr) << "no source device: no lease line";
    for (const auto& text : textsOf("stateColumn")) EXPECT_FALSE(text.startsWith("Master-laite")) << text.toStdString();

    state.sourceDeviceID = "TOLV-iPad";
    // A source device with no expiry shows the master line only. The lease line needs both values.
    state.leaseExpiresAt.reset();
    live(state);
    EXPECT_TRUE(textsOf("stateColumn").contains("Master-laite: TOLV-iPad"));
    EXPECT_EQ(find("leaseLine"), nullptr) << "no lease end: no lease line";

    // The lease ends are local times of day in the Finnish style whatever the desktop's locale;
    // one that has passed says in words, too, that no device controls the show.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const struct {
        QDateTime end;
        const char* text;
        QColor colour;
    } cases[] = {
        {QDateTime(QDate(2031, 1, 1), QTime(14, 5)), "Ohjausvuoro päättyy klo 14.05", green},
        {QDateTime(QDate(2020, 6, 30), QTime(9, 30)), "Ohjausvuoro päättyi klo 9.30 – ei ohjaavaa laitetta", orange},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A QDateTime built from a date and time alone is local time, so the epoch milliseconds
        // mark the instant whose local clock reads 14.05 or 9.30.
        state.leaseExpiresAt = Time{std::chrono::milliseconds(c.end.toMSecsSinceEpoch())};
        live(state);
        QQuickItem* lease = find("leaseLine");
        ASSERT_NE(lease, nullptr);
        EXPECT_EQ(lease->property("text").toString(), QString::fromUtf8(c.text));
        EXPECT_EQ(lease->property("color").value<QColor>(), c.colour);
    }
    QLocale::setDefault(QLocale::system());
}

TEST_F(ShowDetailViewTest, TheLeaseLineTurnsOrangeWhenTheLeaseEnds) {
    LiveShowState state;
    state.sourceDeviceID = "TOLV-iPad";
    // The lease ends one second ahead and starts green. The wait given to processUntil is long
    // enough for the page's timer to pass the end without any other update.
    state.leaseExpiresAt = currentTime() + std::chrono::seconds(1);
    live(state);
    QQuickItem* lease = find("leaseLine");
    ASSERT_NE(lease, nullptr);
    EXPECT_EQ(lease->property("color").value<QColor>(), green);
    // Nothing else changes meanwhile: only the page's own timer can redraw the line.
    EXPECT_TRUE(processUntil([&] { return lease->property("color").value<QColor>() == orange; }, 4000));
    EXPECT_TRUE(lease->property("text").toString().endsWith(QStringLiteral(" – ei ohjaavaa laitetta")))
        << lease->property("text").toString().toStdString();
}

TEST_F(ShowDetailViewTest, SongNumbersAndDurationsUseDigitsOfOneWidth) {
    auto bundle = makeBundle("Pakkasyö", "2026-12-18", "Revontuli");
    // "11:11" is made of the digit 1, which is narrower than 0 in a font without tabular figures.
    // scrollPage(1) brings the song rows into view so that they are made.
    bundle.setlists.push_back(makeSetlist("a", "Pääsetti", {{"s1", "Eka", "", "11:11"}, {"s2", "Toka", "", "4:08"}}));
    show(bundle);
    scrollPage(1);
    for (const char* name : {"songNumber", "songDuration"}) {
        const auto items = findAll(name);
        ASSERT_EQ(items.size(), 2u) << name;
        for (QQuickItem* item : items) {
            // Each digit 1 to 9 must advance exactly as far as "0" in the item's own font, so
            // numbers and durations line up in columns.
            const QFontMetricsF metrics{item->property("font").value<QFont>()};
            const qreal zero = metrics.horizontalAdvance(QStringLiteral("0"));
            for (const QChar digit : QStringLiteral("123456789")) {
                EXPECT_DOUBLE_EQ(metrics.horizontalAdvance(digit), zero) << name << " digit " << digit.toLatin1();
            }
        }
    }
}

TEST_F(ShowDetailViewTest, LanLinkCardShowsEachAgentStateAndItsButtons) {
    // While starting, the card holds only its title and the starting text, with no buttons.
    setAgentStatus(ServiceStatus::starting());
    EXPECT_EQ(boxTexts("localAgentCard"), (QStringList{"LÄHIVERKKOLINKKI", "Lähiverkkolinkki käynnistyy…"}));

    const QString startText =
        "Käynnistä yksi tietokoneen lähiverkkoyhteys TOLV:n, VASK:n ja ORMI:n adaptereille. Mikseri "
        "voidaan liittää suoraan X32:een tai vaihtoehtoisesti Mixing Stationin kautta.";
    // A failed start stays in the card, in the error colour, whatever the notice says later.
    const QString failure = "Lähiverkkolinkki ei käynnistynyt. Lähiverkon yhteyttä ei voitu avata porttiin 49658: "
                            "portti on jo toisen ohjelman käytössä.";
    // Both stopped and failed offer the start button. A failure puts its message, after a fixed
    // sentence, ahead of the start text. The notice set in the loop shows that the failure line
    // comes from the status, not from the notice.
    const struct {
        ServiceStatus status;
        QStringList texts;
    } cases[] = {
        {ServiceStatus::stopped(), {"LÄHIVERKKOLINKKI", startText, "Käynnistä"}},
        {ServiceStatus::failed("Lähiverkon yhteyttä ei voitu avata porttiin 49658: portti on jo toisen ohjelman "
                               "käytössä."),
         {"LÄHIVERKKOLINKKI", failure, startText, "Käynnistä"}},
    };
    for (const auto& c : cases) {
        setAgentStatus(c.status);
        bridge->updateNotice("Paikallinen show-paketti avattu.");
        settle();
        EXPECT_EQ(boxTexts("localAgentCard"), c.texts);
        actions.calls.clear();
        click(find("agentStartButton"));
        EXPECT_EQ(actions.calls, std::vector<std::string>{"startLocalAgent"});
    }
    // The loop ends on the failed case, so the failure line is still present and drawn in red.
    ASSERT_NE(find("agentFailure"), nullptr);
    EXPECT_EQ(find("agentFailure")->property("color").value<QColor>(), red);

    // The ready form takes its LAN port from the agent's status and the API URL's port from the
    // server's. Until a presence is published, the name line says the name is not yet on the
    // network.
    setAgentStatus(ServiceStatus::ready(49658));
    setServerStatus(ServiceStatus::ready(8788));
    bridge->updateLocalPairingToken("0123456789abcdef0123456789abcdef");
    settle();
    EXPECT_TRUE(boxTexts("localAgentCard")
                    .contains("Nimeä ei ole vielä julkaistu lähiverkkoon · DNS-SD: _bravik-show._tcp · portti 49658"));
    // Where another hub holds the name, the tablets see this one under the daemon's second choice.
    bridge->updateGignetPresence(viewvalues::gignetPresence({0, 0, "BRAVIK Gignet #2"}));
    settle();
    EXPECT_EQ(boxTexts("localAgentCard"),
              (QStringList{"LÄHIVERKKOLINKKI · VALMIS",
                           "Tableteilla nimellä BRAVIK Gignet #2 · DNS-SD: _bravik-show._tcp · portti 49658",
                           "BRAVIK Cloud Server API: http://localhost:8788 · mikseri ja paikalliset show-paketit",
                           "Parituskoodi: 0123456789abcdef0123456789abcdef",
                           "BRAVIK Gignet yhdistää TOLV:n ja VASK:n paritetussa keikkaverkossa. Paikallinen "
                           "HTTP-rajapinta palvelee tämän tietokoneen selain- ja mikseriyhteyksiä; Mixing Station on "
                           "vaihtoehtoinen mikserireitti.",
                           "Katkaise linkit ja vaihda koodi", "Pysäytä"}));
    // The ready form swaps the start button for the token rotation button and the stop button.
    actions.calls.clear();
    click(find("rotateTokenButton"));
    click(find("agentStopButton"));
    EXPECT_EQ(actions.calls, (std::vector<std::string>{"rotateGignetPairingToken", "stopLocalAgent"}));
}

TEST_F(ShowDetailViewTest, LocalApiLineFollowsTheServerStatusWhileTheLinkIsReady) {
    // The agent stays ready throughout, so only the server's status changes the API line. The name
    // line keeps port 50001 in every case.
    setAgentStatus(ServiceStatus::ready(50001));
    const struct {
        ServiceStatus status;
        const char* text;
        QColor colour;
        bool mono;
    } cases[] = {{ServiceStatus::ready(41000),
                  "BRAVIK Cloud Server API: http://localhost:41000 · mikseri ja paikalliset show-paketit", green, true},
                 {ServiceStatus::failed("Osoite on jo käytössä."),
                  "BRAVIK Cloud Server ei käynnistynyt. Osoite on jo käytössä.", red, false},
                 {ServiceStatus::starting(), "BRAVIK Cloud Server käynnistyy…", orange, false},
                 {ServiceStatus::stopped(), "BRAVIK Cloud Server ei ole käynnissä.", secondary, false}};
    // Only the ready case shows the URL, in the monospace family. A failed status appends its
    // message to a fixed sentence and turns red.
    for (const auto& c : cases) {
        setServerStatus(c.status);
        QQuickItem* line = find("agentHTTPStatus");
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->property("text").toString(), c.text);
        EXPECT_EQ(line->property("color").value<QColor>(), c.colour) << c.text;
        EXPECT_EQ(line->property("font").value<QFont>().family() == "DejaVu Sans Mono", c.mono) << c.text;
        EXPECT_TRUE(
            boxTexts("localAgentCard")
                .contains("Nimeä ei ole vielä julkaistu lähiverkkoon · DNS-SD: _bravik-show._tcp · portti 50001"));
    }
    // With the agent stopped, the ready form and its API line are gone, whatever the server
    // status.
    setAgentStatus(ServiceStatus::stopped());
    EXPECT_EQ(find("agentHTTPStatus"), nullptr) << "the API line belongs to the ready form only";
}

TEST_F(ShowDetailViewTest, MixingStationCardAndTileFollowTheProbeNotThePackage) {
    auto bundle = makeBundle("Pakkasyö", "2026-12-18", "Revontuli");
    // The bundle's saved entry says connected. The "checking", "available" and "unavailable" cases
    // must still show as not connected, which proves the card and the tile follow
    // setMixingStation.
    bundle.integrations[IntegrationKey::mixingStation] = {IntegrationConnectionState::connected, "Tallennettu tila"};
    show(bundle);

    const QString note = "Lukutila on yhdistetty. Kirjoitusreittiä ei ole vielä paritettu: VORNE ei lähetä tempo-, "
                         "cue-, scene-, PEQ- tai kanavakomentoa ennen erikseen hyväksyttyä kartoitusta.";
    const struct {
        const char* state;
        const char* mixerLabel;
        const char* label;
        QColor colour;
        const char* tileState;
        const char* tileDetail;
    } cases[] = {
        {"checking", "", "TARKISTETAAN", orange, "EI YHDISTETTY", "Tarkistetaan tämän tietokoneen rajapintaa…"},
        {"connected", "Behringer · X32", "YHDISTETTY", green, "YHDISTETTY · LUKUTILA",
         "Paikallinen REST-yhteys · Behringer · X32 · kirjoitus ei käytössä"},
        {"connected", "", "YHDISTETTY", green, "YHDISTETTY · LUKUTILA",
         "Paikallinen REST-yhteys · Mixing Station · kirjoitus ei käytössä"},
        {"available", "", "AUKI · EI MIKSERIÄ", secondary, "EI YHDISTETTY",
         "Mixing Station on auki, mutta ei yhteydessä mikseriin"},
        {"unavailable", "", "EI LÖYDY", secondary, "EI YHDISTETTY", "Ei paikallista Mixing Station -rajapintaa"}};
    for (const auto& c : cases) {
        // The third argument is the mixer label. When it is empty, the connected tile's detail
        // falls back to a fixed name instead of the label.
        setMixingStation(c.state, "Yksityiskohta", c.mixerLabel);
        const bool connected = QString(c.state) == "connected";
        QStringList card{"MIXING STATION · PAIKALLINEN YHTEYS", c.label, "Yksityiskohta"};
        // Only the connected state adds the endpoint line and the read-only note before the check
        // button.
        if (connected) card << "REST 127.0.0.1:8080 · OSC UDP 3000" << note;
        card << "Tarkista nyt";
        EXPECT_EQ(boxTexts("mixingStationCard"), card) << c.state;
        EXPECT_EQ(colourOf("mixingStationCard", c.label), c.colour) << c.state;
        // The check button is disabled only while a check is running.
        EXPECT_EQ(find("checkNowButton")->isEnabled(), QString(c.state) != "checking") << c.state;
        // A narrow tile ends its detail at a word; the whole detail is its name and its tooltip.
        const QStringList tileTexts = textsOf("tile_mixingStation");
        ASSERT_EQ(tileTexts.size(), 3);
        EXPECT_EQ(tileTexts.mid(0, 2), (QStringList{"Mixing Station", c.tileState})) << c.state;
        QQuickItem* detail = findIn(find("tile_mixingStation"), "tileDetail");
        ASSERT_NE(detail, nullptr);
        EXPECT_EQ(detail->property("fullText").toString(), c.tileDetail) << c.state;
        // The tile shows either the whole detail or a cut at a word. chopped(1) drops the one
        // trailing ellipsis character, and the remainder plus a space must begin the full text.
        // For example, "Paikallinen REST-yhteys…" becomes "Paikallinen REST-yhteys ".
        EXPECT_TRUE(tileTexts[2] == c.tileDetail || QString(c.tileDetail).startsWith(tileTexts[2].chopped(1) + " "))
            << tileTexts[2].toStdString();
        // The tile's state word is green only when connected, in every other state secondary.
        EXPECT_EQ(colourOf("tile_mixingStation", c.tileState), connected ? green : secondary);
    }
    actions.calls.clear();
    click(find("checkNowButton"));
    EXPECT_EQ(actions.calls, std::vector<std::string>{"refreshMixingStation"});
}

TEST_F(ShowDetailViewTest, AdapterTilesShowThePackageEntriesInTheFixedOrder) {
    auto bundle = makeBundle("Pakkasyö", "2026-12-18", "Revontuli");
    // The bundle has entries for ulma, vask and ormi but none for tolv. Both tolv and vask still
    // show the link-not-running text, so the package's entry for vask is ignored.
    bundle.integrations[IntegrationKey::ulma] = {IntegrationConnectionState::connected, "Synkattu"};
    bundle.integrations[IntegrationKey::vask] = {IntegrationConnectionState::notConfigured, "Ei asetettu"};
    bundle.integrations[IntegrationKey::ormi] = {IntegrationConnectionState::disconnected, "Mittarit pois"};
    show(bundle);
    EXPECT_EQ(textsOf("tile_ulma"), (QStringList{"BRAVIK Cloud", "YHDISTETTY", "Synkattu"}));
    EXPECT_EQ(colourOf("tile_ulma", "YHDISTETTY"), green);
    // TOLV and VASK are the link's: with no link running, the package's entry is not their word.
    EXPECT_EQ(textsOf("tile_tolv"),
              (QStringList{"TOLV • Tracks", "LINKKI EI KÄYNNISSÄ", "Lähiverkkolinkki ei ole käynnissä."}));
    EXPECT_EQ(textsOf("tile_vask"),
              (QStringList{"VASK • Lights", "LINKKI EI KÄYNNISSÄ", "Lähiverkkolinkki ei ole käynnissä."}));
    EXPECT_EQ(textsOf("tile_ormi"), (QStringList{"ORMI • Meters", "EI YHDISTETTY", "Mittarit pois"}));
    // A disconnected entry reads the same as not connected, in the secondary colour.
    EXPECT_EQ(colourOf("tile_ormi", "EI YHDISTETTY"), secondary);

    // Left to right in the fixed order, sharing the row.
    QStringList order;
    qreal previousX = -1;
    // previousX starts at -1, so the first tile passes at x 0. Each later tile must lie strictly
    // to the right, and every width must be within one pixel of the first tile's width.
    for (const char* key : {"tile_ulma", "tile_tolv", "tile_vask", "tile_ormi", "tile_mixingStation"}) {
        QQuickItem* tile = find(key);
        ASSERT_NE(tile, nullptr);
        EXPECT_GT(tile->x(), previousX) << key;
        previousX = tile->x();
        EXPECT_NEAR(tile->width(), find("tile_ulma")->width(), 1.0) << key;
    }
}

TEST_F(ShowDetailViewTest, RundownNumbersSongsAndShowsItsEmptyForms) {
    // With no setlists the rundown shows its title, an empty heading and the explanation.
    EXPECT_EQ(textsOf("rundown"), (QStringList{"SETTILISTAT", "Ei settilistaa",
                                               "BRAVIK Cloudissa tälle keikalle ei ole vielä settilistaa."}));

    auto bundle = makeBundle("Pakkasyö", "2026-12-18", "Revontuli");
    // An empty name takes the untitled placeholder and a count of "0 kappaletta". A single song
    // takes the singular "1 kappale". Numbering restarts at 1 in each setlist, an empty song title
    // takes a placeholder, and an empty subtitle adds no text.
    bundle.setlists.push_back(makeSetlist("a", "", {}));
    bundle.setlists.push_back(makeSetlist("b", "Encore", {{"s1", "", "", "6:20"}}));
    bundle.setlists.push_back(
        makeSetlist("c", "Pääsetti", {{"s2", "Revontulet", "intro", "4:12"}, {"s3", "Pakkasyö", "", "3:47"}}));
    show(bundle);
    // The page is scrolled to its end so every song row is made before the texts are read.
    scrollPage(1);
    EXPECT_EQ(textsOf("rundown"), (QStringList{"SETTILISTAT", "Nimetön settilista", "0 kappaletta", "Encore",
                                               "1 kappale", "1", "Ei kappalenimeä", "6:20", "Pääsetti", "2 kappaletta",
                                               "1", "Revontulet", "intro", "4:12", "2", "Pakkasyö", "3:47"}));
    EXPECT_EQ(findAll("setlistCard").size(), 3u);
    EXPECT_EQ(findAll("songRow").size(), 3u);
}

TEST_F(ShowDetailViewTest, ALongSetlistMakesOnlyTheSongsInView) {
    auto bundle = makeBundle("Pakkasyö", "2026-12-18", "Revontuli");
    std::vector<VorneSong> songs;
    // With 3000 songs, fewer than 120 rows are made, so rows exist only near the view.
    for (int i = 1; i <= 3000; ++i)
        songs.push_back({"s" + std::to_string(i), "Kappale " + std::to_string(i), "", "3:00"});
    bundle.setlists.push_back(makeSetlist("a", "Pääsetti", songs));
    show(bundle);
    const auto numbersInView = [&] {
        std::vector<int> numbers;
        for (QQuickItem* item : findAll("songNumber")) numbers.push_back(item->property("text").toInt());
        std::sort(numbers.begin(), numbers.end());
        return numbers;
    };
    // A few views' height of rows, not three thousand.
    EXPECT_LT(findAll("songRow").size(), 120u);
    // Halfway down, the rows in view are numbered between 1000 and 2000. The header above the list
    // keeps this from being exactly song 1500.
    scrollPage(0.5);
    const auto middle = numbersInView();
    ASSERT_FALSE(middle.empty());
    EXPECT_LT(middle.size(), 120u);
    EXPECT_GT(middle.front(), 1000);
    EXPECT_LT(middle.back(), 2000);
    scrollPage(1);
    // Scrolling to the end must reach song 3000, so the page's content height covers every row.
    EXPECT_EQ(numbersInView().back(), 3000) << "the last song cannot be scrolled to";
    // The count in the heading comes from the data, not from the few rows made.
    EXPECT_EQ(textsOf("rundown").mid(0, 3), (QStringList{"SETTILISTAT", "Pääsetti", "3000 kappaletta"}));
}

// Rows with and without a subtitle in one list: the page's height must not hang on which of them
// happen to be made, or a page scrolled through and then sent to its end never settles.
TEST_F(ShowDetailViewTest, SeveralLongSetlistsSettleWhereverThePageJumps) {
    // Three setlists of 1000 songs each. Every third song has a subtitle, so rows differ in height
    // and an estimate based on the rows made so far changes as they change.
    auto bundle = makeBundle("Pakkasyö", "2026-12-18", "Revontuli");
    for (const char* name : {"Alku", "Keski", "Loppu"}) {
        std::vector<VorneSong> songs;
        for (int i = 0; i < 1000; ++i) {
            songs.push_back({std::string{name} + std::to_string(i), "Kappale " + std::to_string(i + 1),
                             i % 3 == 0 ? "intro + click" : "", "3:00"});
        }
        bundle.setlists.push_back(makeSetlist(name, name, songs));
    }
    show(bundle);
    auto* page = find("showDetailView")->property("contentItem").value<QQuickItem*>();
    const qreal view = page->height();
    const qreal most = std::max<qreal>(0, page->property("contentHeight").toReal() - view);
    std::vector<qreal> stops;
    // Thirty stops, each one view further and capped at most. The page then jumps to the middle,
    // the end and the top. For example, a view of 600 and most of 20000 give stops 600 to 18000,
    // then 10000, 20000 and 0.
    for (int step = 1; step <= 30; ++step) stops.push_back(std::min(most, step * view));
    stops.insert(stops.end(), {most / 2, most, 0});
    for (const qreal y : stops) {
        page->setProperty("contentY", y);
        // About one frame between jumps, so layouts run partway through the sequence instead of
        // only at its last position.
        QTest::qWait(16);
    }
    settle();
    // A polish still scheduled after settle() means a layout keeps scheduling another, so the
    // page's height never comes to rest.
    EXPECT_FALSE(QQuickTest::qIsPolishScheduled(window)) << "the page never settles";
    EXPECT_LT(findAll("songRow").size(), 200u);
    // And at its end, with the last song in view.
    page->setProperty("contentY", std::max<qreal>(0, page->property("contentHeight").toReal() - view));
    settle();
    EXPECT_FALSE(QQuickTest::qIsPolishScheduled(window)) << "the page never settles at its end";
}

} // namespace
} // namespace vorne::testing
