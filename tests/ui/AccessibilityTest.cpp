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
    std::set<QObject*> objects;
    QStringList names;
    // What a screen reader would read that the window does not show.
    QStringList hidden;

    explicit AccessibleTree(QQuickWindow* window) {
        std::function<void(QAccessibleInterface*, int)> visit = [&](QAccessibleInterface* node, int depth) {
            if (!node || !node->isValid() || depth > 80) return;
            if (node->object()) objects.insert(node->object());
            if (auto* item = qobject_cast<QQuickItem*>(node->object()); item && !item->isVisible())
                hidden.append(item->metaObject()->className() + QStringLiteral(" ") + node->text(QAccessible::Name));
            for (const auto kind : {QAccessible::Name, QAccessible::Description})
                if (const QString text = node->text(kind); !text.isEmpty()) names.append(text);
            for (int i = 0; i < node->childCount(); ++i) visit(node->child(i), depth + 1);
        };
        visit(QAccessible::queryAccessibleInterface(window), 0);
    }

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
        for (QQuickItem* control : operableControls(window->contentItem())) {
            QAccessibleInterface* node = QAccessible::queryAccessibleInterface(control);
            ASSERT_NE(node, nullptr) << control->objectName().toStdString() << " " << control->metaObject()->className();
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
    expectEverythingRead("loading");
    showSignInPage();
    expectEverythingRead("sign-in page");
    showOfflinePackage();
    expectEverythingRead("offline package");
    showOnlineSync();
    expectEverythingRead("online sync");
}

TEST_F(AccessibilityTest, APackageRowIsAButtonNamedByItsTitleAndDate) {
    showOfflinePackage();
    QAccessible::setActive(true);
    const auto rows = findAll("bundleRow");
    ASSERT_EQ(rows.size(), 3u);
    const QStringList expected{"Pakkasyön kiertue · Tampere, 2026-12-18 · Revontuli Orkesteri",
                               "Joulukeikka, 2026-12-22 · Revontuli Orkesteri", "Nimetön keikka,  · Pakkasbändi"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        QAccessibleInterface* node = QAccessible::queryAccessibleInterface(rows[i]);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->role(), QAccessible::Button);
        EXPECT_EQ(node->text(QAccessible::Name), expected[int(i)]);
    }
    // The failure in the footer and the show's title are read as texts.
    const struct {
        const char* item;
        const char* text;
    } texts[] = {{"footerNotice", "Show-paketin tallennus epäonnistui: levy on täynnä."},
                 {"headerTitle", "Pakkasyön kiertue · Tampere"}};
    for (const auto& t : texts) {
        QAccessibleInterface* node = QAccessible::queryAccessibleInterface(find(t.item));
        ASSERT_NE(node, nullptr) << t.item;
        EXPECT_EQ(node->role(), QAccessible::StaticText) << t.item;
        EXPECT_EQ(node->text(QAccessible::Name), t.text);
    }
}

} // namespace
} // namespace vorne::testing
