#include <QGuiApplication>
#include <QQuickStyle>

#include <gtest/gtest.h>

// One application object for the whole binary, as in the program; every scenario runs on its
// event loop's thread.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QQuickStyle::setStyle("Fusion");
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("BRAVIK Cloud Server"));
    return RUN_ALL_TESTS();
}
