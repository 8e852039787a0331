import QtQuick
import QtQuick.Controls
import Vorne

// The application's one window. It opens at its usual size where the screen has room for it and
// never asks for more than the screen has: below its usual size the content scrolls.
ApplicationWindow {
    id: window
    title: "BRAVIK Cloud Server"
    minimumWidth: Math.min(1024, Screen.desktopAvailableWidth)
    minimumHeight: Math.min(600, Screen.desktopAvailableHeight)
    width: Math.max(minimumWidth, Math.min(1120, Screen.desktopAvailableWidth))
    height: Math.max(minimumHeight, Math.min(720, Screen.desktopAvailableHeight))
    visible: true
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
