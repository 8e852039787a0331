#include "WindowFixture.hpp"

#include <QColor>
#include <QHash>

#include <algorithm>
#include <cmath>

namespace vorne::testing {
namespace {

double luminance(QRgb pixel) {
    const auto linear = [](int channel) {
        const double c = channel / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(qRed(pixel)) + 0.7152 * linear(qGreen(pixel)) + 0.0722 * linear(qBlue(pixel));
}

// The contrast ratio of two colours as WCAG defines it, from 1 to 21.
double contrast(QRgb a, QRgb b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// What a reader sees of one item in the window's pixels: the colour most of its area has (what the
// text stands on) and, of all its pixels, the one that stands out most from that (the ink where a
// glyph covers a whole pixel).
struct Measured {
    QRgb background = 0;
    QRgb ink = 0;
    double ratio() const { return contrast(ink, background); }
};

Measured measure(const QImage& image, const QRect& area) {
    QHash<QRgb, int> counts;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) ++counts[image.pixel(x, y) | 0xff000000];
    Measured measured;
    int most = 0;
    for (auto it = counts.begin(); it != counts.end(); ++it)
        if (it.value() > most) most = it.value(), measured.background = it.key();
    double best = 0;
    for (auto it = counts.begin(); it != counts.end(); ++it)
        if (const double ratio = contrast(it.key(), measured.background); ratio > best)
            best = ratio, measured.ink = it.key();
    return measured;
}

QString hex(QRgb colour) { return QColor(colour).name(); }

class ContrastTest : public WindowFixture {
protected:
    QRect areaOf(QQuickItem* item) const {
        const qreal scale = window->devicePixelRatio();
        const QRectF scene = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        return QRectF(scene.topLeft() * scale, scene.size() * scale).toAlignedRect();
    }

    // A button's label is measured on the button's fill, inside its rounded edge.
    void expectContrast(const QImage& image, QQuickItem* item, double least, const char* what) {
        ASSERT_NE(item, nullptr) << what;
        if (item->inherits("QQuickAbstractButton")) item = item->property("contentItem").value<QQuickItem*>();
        ASSERT_NE(item, nullptr) << what;
        const Measured m = measure(image, areaOf(item));
        EXPECT_GE(m.ratio(), least) << what << ": " << hex(m.ink).toStdString() << " on "
                                    << hex(m.background).toStdString() << " is " << m.ratio() << ":1";
    }

    QQuickItem* textIn(QQuickItem* scope, const QString& text) {
        QQuickItem* item = textItem(scope, text);
        EXPECT_NE(item, nullptr) << text.toStdString();
        return item;
    }
};

TEST_F(ContrastTest, EveryTextReadsAtFourAndAHalfToOneOnWhatItStandsOn) {
    showOfflinePackage();
    setAgentStatus(ServiceStatus::ready(49658));
    settle();
    QImage image = screenshot();
    QQuickItem* selectedRow = findAll("bundleRow").front();
    const struct {
        QQuickItem* item;
        const char* what;
    } offline[] = {
        {textIn(selectedRow, "Pakkasyön kiertue · Tampere"), "the selected package's title"},
        {textIn(selectedRow, "2026-12-18 · Revontuli Orkesteri"), "the selected package's second line"},
        {textIn(findAll("bundleRow")[1], "2026-12-22 · Revontuli Orkesteri"), "a package's second line"},
        {find("signOutButton"), "Kirjaudu ulos"},
        {find("agentStopButton"), "Pysäytä"},
        {find("rotateTokenButton"), "Katkaise linkit ja vaihda koodi"},
        {find("footerNotice"), "the notice"},
    };
    for (const auto& c : offline) expectContrast(image, c.item, 4.5, c.what);

    setAgentStatus(ServiceStatus::failed("Lähiverkon yhteyttä ei voitu avata porttiin 49658."));
    settle();
    image = screenshot();
    expectContrast(image, find("agentStartButton"), 4.5, "the prominent button's label");
    expectContrast(image, find("agentFailure"), 4.5, "the link's failure");

    // The sign-in fields are named only by their placeholders.
    bridge->updateUsername("");
    bridge->updatePassword("");
    bridge->updateAccessState("signedOut");
    settle();
    find("signInButton")->forceActiveFocus(Qt::TabFocusReason);
    settle();
    image = screenshot();
    for (const char* field : {"usernameField", "passwordField"}) expectContrast(image, find(field), 4.5, field);
}

TEST_F(ContrastTest, TheFocusRingStandsOutAtThreeToOneAlsoOnTheSelectedRow) {
    showOfflinePackage();
    for (QQuickItem* row : {findAll("bundleRow")[0], findAll("bundleRow")[1]}) {
        row->forceActiveFocus(Qt::TabFocusReason);
        settle();
        const QImage image = screenshot();
        const QRect area = areaOf(row);
        // The ring is drawn two pixels wide just inside the row's edge; beside it lies the row's fill.
        const int y = area.center().y();
        const QRgb ring = image.pixel(area.left() + 1, y);
        const QRgb fill = image.pixel(area.left() + 5, y);
        EXPECT_GE(contrast(ring, fill), 3.0) << hex(ring).toStdString() << " on " << hex(fill).toStdString();
    }
}

} // namespace
} // namespace vorne::testing
