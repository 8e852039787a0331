/*
 * Shrinks the main window to its minimum size and checks that every control and every text on the
 * sign-in, offline-package and online-sync screens can be brought fully into view. It also checks
 * that a long title and the tile details are shortened only at word boundaries. reachable scrolls
 * the nearest enclosing flickable so the item sits near its top. It then requires the item to lie
 * inside that flickable's rectangle, and the flickable to lie inside the window. The fixture's
 * show helpers set up each screen and settle before returning.
 */
#include "WindowFixture.hpp"

#include <QCursor>

namespace vorne::testing {
namespace {

class SmallWindowTest : public WindowFixture {
protected:
    void makeSmallest() {
        window->resize(window->minimumSize());
        settle();
        // Confirms the resize was not clamped, so the checks really run at 1024 by 600.
        ASSERT_EQ(window->size(), QSize(1024, 600));
    }

    // Scrolls the nearest scrolling area so that the item is in it, as a user would, and says
    // whether all of the item is then inside that area and the area inside the window.
    bool reachable(QQuickItem* item) {
        // Starts as the whole window in scene coordinates; it narrows to the flickable once one is
        // found.
        QRectF view(QPointF(0, 0), window->size());
        for (QQuickItem* parent = item->parentItem(); parent; parent = parent->parentItem()) {
            if (!parent->inherits("QQuickFlickable")) continue;
            auto* content = parent->property("contentItem").value<QQuickItem*>();
            // Mapping into contentItem gives the item's offset from the content top, whatever the
            // current scroll.
            const QRectF inContent = item->mapRectToItem(content, QRectF(0, 0, item->width(), item->height()));
            const qreal maxY = std::max<qreal>(0, parent->property("contentHeight").toReal() - parent->height());
            // Scrolls to 12 pixels above the item, clamped to the scrollable range. With
            // contentHeight 900 and height 500, maxY is 400, so an item at 450 gives contentY 400,
            // not 438.
            parent->setProperty("contentY", std::clamp<qreal>(inContent.top() - 12, 0, maxY));
            settle();
            const QRectF area = parent->mapRectToScene(QRectF(0, 0, parent->width(), parent->height()));
            // A flickable that reaches past the window makes every item inside it unreachable.
            if (!view.contains(area)) return false;
            view = area;
            // Only the nearest flickable is scrolled; outer ones are left where they are.
            break;
        }
        return view.contains(
            item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).adjusted(0.5, 0.5, -0.5, -0.5));
    }

    void expectAllReachable(const char* screen) {
        SCOPED_TRACE(screen);
        for (QQuickItem* control : operableControls(window->contentItem()))
            EXPECT_TRUE(reachable(control))
                << control->objectName().toStdString() << " " << control->property("text").toString().toStdString();
        for (QQuickItem* text : wordTexts(window->contentItem()))
            EXPECT_TRUE(reachable(text)) << text->property("text").toString().toStdString();
    }
};

TEST_F(SmallWindowTest, OpensAtItsUsualSizeAndTheSmallestStillReachesEverything) {
    // 1120 by 720 is the size the window opens at when the screen has room for it.
    EXPECT_EQ(window->size(), QSize(1120, 720)) << "the screen has room for it";
    EXPECT_EQ(window->minimumSize(), QSize(1024, 600));
    makeSmallest();
    showSignInPage();
    expectAllReachable("sign-in page");
    showOfflinePackage();
    expectAllReachable("offline package");
    showOnlineSync();
    expectAllReachable("online sync");
}

TEST_F(SmallWindowTest, ALongTitleEndsAtAWordAndShowsItsFullTextOnHover) {
    makeSmallest();
    auto bundle = touringBundle();
    bundle.show.title = "Ensimmäinen keikka Pakkasyön kiertueella Tampereen Tavara-asemalla";
    setBundles({bundle}, 0);
    bridge->updateAccessState("offlineReady");
    settle();
    QQuickItem* title = find("headerTitle");
    ASSERT_NE(title, nullptr);
    const QString full = QString::fromStdString(bundle.show.title);
    const QString shown = title->property("text").toString();
    ASSERT_TRUE(shown.endsWith("…")) << shown.toStdString();
    const QString kept = shown.chopped(1);
    // The kept part followed by a space must start the full title, so the cut falls between words.
    EXPECT_TRUE(full.startsWith(kept + " ")) << shown.toStdString() << " does not end at a word";
    EXPECT_GE(kept.split(' ').size(), 2);
    EXPECT_LE(title->property("lineCount").toInt(), 2);
    // truncated false means the ellipsis is part of the text string itself, with nothing more
    // elided by the Text item.
    EXPECT_FALSE(title->property("truncated").toBool()) << "nothing more is cut off";
    EXPECT_TRUE(reachable(title));

    EXPECT_FALSE(showsText(full));
    const QPointF centre = title->mapToScene(QPointF(title->width() / 2, title->height() / 2));
    QTest::mouseMove(window, centre.toPoint());
    // The tooltip may take a moment to appear, so the check polls for up to 3 seconds.
    EXPECT_TRUE(processUntil([&] { return showsText(full); }, 3000)) << "no tooltip with the full title";
}

TEST_F(SmallWindowTest, TileDetailsWrapAtWordsAndAreNeverCutInTheMiddle) {
    for (const QSize size : {QSize(1024, 600), QSize(1280, 800)}) {
        SCOPED_TRACE(size.width());
        window->resize(size);
        showOfflinePackage();
        // These calls come after showOfflinePackage and replace its connected mixer and ready
        // agent, which changes the tile details.
        setMixingStation("unavailable", "");
        setAgentStatus(ServiceStatus::stopped());
        settle();
        const auto details = findAll("tileDetail");
        // Five tiles are expected, one for each integration.
        ASSERT_EQ(details.size(), 5u);
        for (QQuickItem* detail : details) {
            const QString full = detail->property("fullText").toString();
            const QString shown = detail->property("text").toString();
            EXPECT_FALSE(detail->property("truncated").toBool()) << full.toStdString() << " is cut";
            // Only a shortened detail is checked for where it was cut; a detail shown in full
            // needs no check.
            if (shown != full) {
                EXPECT_TRUE(shown.endsWith("…") && full.startsWith(shown.chopped(1) + " ")) << shown.toStdString();
            }
        }
    }
}

} // namespace
} // namespace vorne::testing
