import QtQuick
import QtQuick.Controls
import Vorne

// The application's one window.
ApplicationWindow {
    id: window
    title: "BRAVIK Cloud Server"
    width: 1120
    height: 720
    minimumWidth: 1120
    minimumHeight: 720
    visible: true
    color: Theme.background
    palette: Theme.palette

    VORNERootView {
        anchors.fill: parent
        app: VORNEBridge
    }
}
