#pragma once

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

namespace vorne::testing {

// Qt's offscreen platform with one screen of a common desktop's size, so that the window opens at its
// usual size. The screen's description is written into `folder`, which must outlive the application.
inline bool useOffscreenDesktop(const QTemporaryDir& folder) {
    QFile screens(folder.filePath("screens.json"));
    if (!screens.open(QIODevice::WriteOnly) ||
        screens.write(R"({"screens": [{"name": "desktop", "x": 0, "y": 0, "width": 1920, "height": 1080,
                                       "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})") < 0)
        return false;
    screens.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + screens.fileName().toUtf8());
    return true;
}

} // namespace vorne::testing
