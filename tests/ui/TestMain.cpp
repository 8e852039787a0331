#include "OffscreenDesktop.hpp"

#include <QGuiApplication>
#include <QQuickStyle>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// One application object for the whole binary; every test runs on its event loop's thread.
int main(int argc, char** argv) {
    QTemporaryDir folder;
    if (!vorne::testing::useOffscreenDesktop(folder)) return 2;
    ::testing::InitGoogleTest(&argc, argv);
    QQuickStyle::setStyle("Fusion");
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
