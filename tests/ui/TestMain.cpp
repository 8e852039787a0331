#include <QByteArray>
#include <QFile>
#include <QGuiApplication>
#include <QQuickStyle>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// One application object for the whole binary; every test runs on its event loop's thread. The
// offscreen screen is a common desktop's, so that the window opens at its usual size.
int main(int argc, char** argv) {
    QTemporaryDir folder;
    QFile screens(folder.filePath("screens.json"));
    if (!screens.open(QIODevice::WriteOnly) ||
        screens.write(R"({"screens": [{"name": "desktop", "x": 0, "y": 0, "width": 1920, "height": 1080,
                                       "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})") < 0)
        return 2;
    screens.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + screens.fileName().toUtf8());
    ::testing::InitGoogleTest(&argc, argv);
    QQuickStyle::setStyle("Fusion");
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
