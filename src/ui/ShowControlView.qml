import QtQuick
import Vorne
import QtQuick.Controls
import QtQuick.Layouts

// The main screen while working from local packages or with the cloud: the toolbar, the sidebar
// of packages with the cloud sync section and the notice footer, and the detail column.
// The toolbar comes first among the children, so that Tab reads it before the sidebar and the
// detail column, as the eye does.
FocusScope {
    id: view
    objectName: "showControlView"
    required property VORNEBridge app

    readonly property bool serverReady: app.bravikCloudAgentStatus.kind === "ready"
    readonly property var selectedBundle: app.selectedBundle

    // The page opens with the keyboard on the open package, or on the toolbar when there is none.
    Component.onCompleted: Qt.callLater(() => packages.focusSelectedRow() || serverButton.forceActiveFocus(Qt.TabFocusReason))

    Rectangle {
        anchors.fill: parent
        color: Theme.background
    }

    ToolBar {
        id: toolbar
        objectName: "toolbar"
        anchors.left: parent.left
        anchors.right: parent.right
        implicitHeight: 46
        background: Rectangle {
            color: Theme.barMaterial
            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.separator }
        }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 10
            spacing: 8
            PlainText {
                objectName: "sidebarTitle"
                Layout.preferredWidth: sidebar.width - 16
                text: "BRAVIK Cloud"
                color: Theme.primaryText
                font.pixelSize: Theme.headline
                font.bold: true
                elide: Text.ElideRight
            }
            ElidedTitle {
                objectName: "detailTitle"
                Layout.fillWidth: true
                Layout.leftMargin: 16
                fullText: view.selectedBundle ? view.selectedBundle.workspaceName : ""
                color: Theme.primaryText
                font.pixelSize: Theme.headline
                font.bold: true
            }
            PlainButton {
                id: serverButton
                objectName: "serverButton"
                text: view.serverReady ? "Pysäytä palvelin" : "Käynnistä palvelin"
                // Decided by the status at the moment of the click.
                onClicked: view.app.bravikCloudAgentStatus.kind === "ready" ? view.app.stopLocalAgent()
                                                                            : view.app.startLocalAgent()
            }
            PlainButton {
                objectName: "modeButton"
                text: view.app.accessState === "offlineReady" ? "Synkronoi verkossa" : "Offline-tila"
                onClicked: view.app.accessState === "offlineReady" ? view.app.loadWorkspaces()
                                                                   : view.app.useOfflineMode()
            }
            PlainButton {
                objectName: "signOutButton"
                text: "Kirjaudu ulos"
                destructive: true
                onClicked: view.app.signOut()
            }
        }
    }

    SplitView {
        anchors.top: toolbar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        orientation: Qt.Horizontal
        handle: Rectangle {
            implicitWidth: 1
            color: Theme.separator
        }

        Rectangle {
            id: sidebar
            objectName: "sidebar"
            SplitView.minimumWidth: 300
            SplitView.preferredWidth: 340
            SplitView.maximumWidth: 420
            color: Theme.sidebarBackground

            PackageSidebar {
                id: packages
                anchors.fill: parent
                app: view.app
            }
        }

        Item {
            id: detailColumn
            objectName: "detailColumn"
            SplitView.fillWidth: true

            Loader {
                anchors.fill: parent
                active: view.selectedBundle !== null && view.selectedBundle !== undefined
                sourceComponent: ShowDetailView {
                    app: view.app
                    bundle: view.selectedBundle
                    liveState: view.app.liveState
                }
            }
            ContentUnavailableView {
                objectName: "noPackageView"
                anchors.fill: parent
                visible: !view.selectedBundle
                title: "Ei paikallista show-pakettia"
                symbol: "externaldrive.badge.xmark"
                description: "Kirjaudu verkossa ja synkronoi oikea keikka BRAVIK Cloudista ennen lähtöä."
            }
        }
    }
}
