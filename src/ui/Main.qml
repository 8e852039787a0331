import QtQuick
import QtQuick.Controls
import Vorne

// The application's one window. It opens at its usual size where the screen has room for it and
// never asks for more than the screen has: below its usual size the content scrolls.
ApplicationWindow {
    id: window
    // Room for a window manager's title bar and borders, which Qt cannot measure before the window
    // is shown: the frame is not part of the available area, so a minimum of the whole area would
    // push the window's foot off the screen.
    readonly property int frameWidth: 16
    readonly property int frameHeight: 48
    readonly property bool screenIsSmall: Screen.desktopAvailableWidth < 1024 + frameWidth
                                          || Screen.desktopAvailableHeight < 600 + frameHeight
    title: "BRAVIK Cloud Server"
    minimumWidth: Math.min(1024, Screen.desktopAvailableWidth - frameWidth)
    minimumHeight: Math.min(600, Screen.desktopAvailableHeight - frameHeight)
    width: Math.max(minimumWidth, Math.min(1120, Screen.desktopAvailableWidth - frameWidth))
    height: Math.max(minimumHeight, Math.min(720, Screen.desktopAvailableHeight - frameHeight))
    visible: true
    // On a screen that barely holds it, the window manager fits window and frame together.
    Component.onCompleted: if (screenIsSmall) showMaximized()
    color: Theme.background
    palette: Theme.palette

    // The keyboard focus never rests on a control scrolled out of sight.
    onActiveFocusItemChanged: {
        for (let item = activeFocusItem; item; item = item.parent)
            if (item instanceof Flickable) {
                revealIn(item, activeFocusItem)
                return
            }
    }
    function revealIn(flickable, item) {
        const top = item.mapToItem(flickable.contentItem, 0, 0).y
        const bottom = top + item.height
        const margin = 12
        if (top - margin < flickable.contentY)
            flickable.contentY = Math.max(0, top - margin)
        else if (bottom + margin > flickable.contentY + flickable.height)
            flickable.contentY = Math.min(Math.max(0, flickable.contentHeight - flickable.height),
                                          bottom + margin - flickable.height)
    }

    VORNERootView {
        anchors.fill: parent
        focus: true
        app: VORNEBridge
    }
}
