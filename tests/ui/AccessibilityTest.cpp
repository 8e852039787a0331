/*
 * Checks the window's accessibility as a screen reader meets it, on the pages the fixture shows.
 * AccessibleTree walks the accessible interfaces from the window's root down, collecting the
 * objects it reaches, every non-empty name and description, and any item exposed while not
 * visible. expectEverythingRead then checks each operable control against that tree, and each
 * shown word text against the names read. The other tests check package rows, the alert roles and
 * names of notices and failures, and that Tab reaches the pairing code. Accessibility is switched
 * on before interfaces are queried.
 */
#include "WindowFixture.hpp"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QQuickItem>

#include <functional>
#include <set>

namespace vorne::testing {
namespace {

// What a screen reader finds, read the way it reads it: from the window's root, child by child.
struct AccessibleTree {
    // Used to check that each control is reachable from the root and not just queryable on its
    // own.
    std::set<QObject*> objects;
    QStringList names;
    // What a screen reader would read that the window does not show.
    QStringList hidden;

    explicit AccessibleTree(QQuickWindow* window) {
        std::function<void(QAccessibleInterface*, int)> visit = [&](QAccessibleInterface* node, int depth) {
            // Null and invalid nodes are skipped; the depth bound of 80 stops the walk on a tree
            // that loops back on itself.
            if (!node || !node->isValid() || depth > 80) return;
            if (node->object()) objects.insert(node->object());
            // Records the class and name of an item the tree exposes while the window does not
            // show it.
            if (auto* item = qobject_cast<QQuickItem*>(node->object()); item && !item->isVisible())
                hidden.append(item->metaObject()->className() + QStringLiteral(" ") + node->text(QAccessible::Name));
            // Descriptions are gathered too, because a password field is named by its description.
            for (const auto kind : {QAccessible::Name, QAccessible::Description})
                if (const QString text = node->text(kind); !text.isEmpty()) names.append(text);
            for (int i = 0; i < node->childCount(); ++i) visit(node->child(i), depth + 1);
        };
        visit(QAccessible::queryAccessibleInterface(window), 0);
    }

    // A substring match, so a text counts as read when it appears inside a longer name, such as a
    // row named by title and date together.
    bool reads(const QString& text) const {
        return std::any_of(names.begin(), names.end(), [&](const QString& name) { return name.contains(text); });
    }
};

class AccessibilityTest : public WindowFixture {
protected:
    void expectEverythingRead(const char* screen) {
        SCOPED_TRACE(screen);
        // As when a screen reader starts: every control makes its accessible object. (Without a
        // platform bridge, as offscreen, the controls made later do not.)
        QAccessible::setActive(true);
        const AccessibleTree tree(window);
        // Every control must have an interface, be in the tree, carry a name and have a specific
        // role; NoRole and Client count as no role.
        for (QQuickItem* control : operableControls(window->contentItem())) {
            QAccessibleInterface* node = QAccessible::queryAccessibleInterface(control);
            ASSERT_NE(node, nullptr) << control->objectName().toStdString() << " "
                                     << control->metaObject()->className();
            const QString label = control->objectName() + " " + node->text(QAccessible::Name);
            EXPECT_TRUE(tree.objects.count(control)) << label.toStdString() << " is not in the tree";
            // A password field is named by its description alone.
            const auto naming = node->state().passwordEdit ? QAccessible::Description : QAccessible::Name;
            EXPECT_FALSE(node->text(naming).isEmpty()) << control->objectName().toStdString();
            EXPECT_NE(node->role(), QAccessible::NoRole) << label.toStdString();
            EXPECT_NE(node->role(), QAccessible::Client) << label.toStdString();
        }
        EXPECT_TRUE(tree.hidden.isEmpty()) << tree.hidden.join(" | ").toStdString();
        for (QQuickItem* text : wordTexts(window->contentItem())) {
            // A shortened title is read whole.
            const QVariant whole = text->property("fullText");
            const QString shown = whole.isValid() ? whole.toString() : text->property("text").toString();
            EXPECT_TRUE(tree.reads(shown)) << '"' << shown.toStdString() << "\" is not read";
        }
    }
};

TEST_F(AccessibilityTest, EveryControlHasANameAndEveryTextIsRead) {
    // The pages are checked in the order the program reaches them, each under its own trace label.
    expectEverythingRead("loading");
    showSignInPage();
    expectEverythingRead("sign-in page");
    showOfflinePackage();
    expectEverythingRead("offline package");
    showOnlineSync();
    expectEverythingRead("online sync");
}

TEST_F(AccessibilityTest, APackageRowIsAListItemNamedByItsTitleAndDateThatTellsItIsSelected) {
    showOfflinePackage();
    QAccessible::setActive(true);
    const auto rows = findAll("bundleRow");
    ASSERT_EQ(rows.size(), 3u);
    const QStringList expected{"Pakkasyön kiertue · Tampere, 2026-12-18 · Revontuli Orkesteri",
                               "Joulukeikka, 2026-12-22 · Revontuli Orkesteri", "Nimetön keikka,  · Pakkasbändi"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        QAccessibleInterface* node = QAccessible::queryAccessibleInterface(rows[i]);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->role(), QAccessible::ListItem);
        EXPECT_EQ(node->text(QAccessible::Name), expected[int(i)]);
        EXPECT_TRUE(node->state().selectable);
        EXPECT_EQ(bool(node->state().selected), i == 0) << i;
    }
    // The header title is read as static text, not as a control.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(find("headerTitle"))->role(), QAccessible::StaticText);
}

// A screen reader announces a change of an alert's name, and an alert that appears; of a plain
// label it says nothing. (Offscreen, Qt sends no accessibility events, so the roles and names that
// those events carry are what can be checked here.)
TEST_F(AccessibilityTest, NoticesAndServiceFailuresAreAlertsNamedByWhatTheySay) {
    showSignInPage();
    QAccessible::setActive(true);
    // The failure and the notice are set before settle so that the page shows them. The
    // serverFailure name is a fixed sentence followed by the status message.
    setServerStatus(ServiceStatus::failed("Paikallista rajapintaa ei voitu avata porttiin 8788."));
    bridge->updateNotice("Toinen ilmoitus.");
    settle();
    const struct {
        const char* item;
        const char* name;
    } signInPage[] = {{"noticeLine", "Toinen ilmoitus."},
                      {"serverFailure", "BRAVIK Cloud Server ei käynnistynyt. Paikallista rajapintaa ei voitu avata "
                                        "porttiin 8788."}};
    for (const auto& c : signInPage) {
        QAccessibleInterface* node = QAccessible::queryAccessibleInterface(find(c.item));
        ASSERT_NE(node, nullptr) << c.item;
        EXPECT_EQ(node->role(), QAccessible::AlertMessage) << c.item;
        EXPECT_EQ(node->text(QAccessible::Name), QString::fromUtf8(c.name));
    }

    showOfflinePackage();
    const QString failure = "Lähiverkon yhteyttä ei voitu avata porttiin 49658: portti on jo toisen ohjelman käytössä.";
    // As on the sign-in page, the agentFailure name is a fixed sentence followed by the failure
    // text.
    setAgentStatus(ServiceStatus::failed(failure.toStdString()));
    bridge->updateNotice("Paikallinen show-paketti avattu.");
    settle();
    const struct {
        const char* item;
        QString name;
    } showPage[] = {{"footerNotice", "Paikallinen show-paketti avattu."},
                    {"agentFailure", "Lähiverkkolinkki ei käynnistynyt. " + failure}};
    for (const auto& c : showPage) {
        QAccessibleInterface* node = QAccessible::queryAccessibleInterface(find(c.item));
        ASSERT_NE(node, nullptr) << c.item;
        EXPECT_EQ(node->role(), QAccessible::AlertMessage) << c.item;
        EXPECT_EQ(node->text(QAccessible::Name), c.name);
    }
}

TEST_F(AccessibilityTest, ThePairingCodeIsATabStopThatIsReadOnArrival) {
    showOfflinePackage();
    bridge->updateLocalPairingToken("0123456789abcdef0123456789abcdef");
    settle();
    QQuickItem* code = find("pairingCode");
    ASSERT_NE(code, nullptr);
    bool reached = false;
    // Up to 40 Tab presses; the test fails if focus never lands on the code.
    for (int press = 0; press < 40 && !reached; ++press) {
        pressKey(Qt::Key_Tab);
        reached = window->activeFocusItem() == code;
    }
    ASSERT_TRUE(reached) << "no Tab reaches the pairing code";
    QAccessible::setActive(true);
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(code);
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node->state().focusable);
    EXPECT_TRUE(node->state().focused);
    // The name is the label followed by the token, so a screen reader reads the code itself.
    EXPECT_EQ(node->text(QAccessible::Name), "Parituskoodi: 0123456789abcdef0123456789abcdef");
}

} // namespace
} // namespace vorne::testing
