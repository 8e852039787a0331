import QtQuick
import Vorne
import QtQuick.Controls

// The window's content: the screen that the session state picks, always in the dark scheme.
Control {
    id: root
    required property VORNEBridge app

    palette: Theme.palette
    font.pixelSize: Theme.body
    background: Rectangle { color: Theme.background }

    // Each screen puts the keyboard focus where its reading starts. The screen's holder takes the
    // focus once it is the control's content, as the control sets its content up after creation.
    Component.onCompleted: contentItem.focus = true
    contentItem: Loader {
        sourceComponent: {
            switch (root.app.accessState) {
            case "loading": return loadingScreen
            case "signedOut": return signInScreen
            default: return showControlScreen
            }
        }
    }

    Component {
        id: loadingScreen
        Item {
            objectName: "loadingScreen"
            Column {
                anchors.centerIn: parent
                spacing: 12
                BusyIndicator {
                    anchors.horizontalCenter: parent.horizontalCenter
                    running: true
                    Accessible.name: opening.text
                }
                PlainText {
                    id: opening
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Avataan BRAVIK Cloudia…"
                    color: Theme.secondaryText
                    font.pixelSize: Theme.body
                }
                PlainText {
                    objectName: "keyringHint"
                    anchors.horizontalCenter: parent.horizontalCenter
                    visible: root.app.waitingForKeyring
                    text: "Odotetaan avainnipun avaamista…"
                    color: Theme.secondaryText
                    font.pixelSize: Theme.footnote
                }
            }
        }
    }
    Component {
        id: signInScreen
        SignInView { app: root.app; focus: true }
    }
    Component {
        id: showControlScreen
        ShowControlView { app: root.app; focus: true }
    }
}
