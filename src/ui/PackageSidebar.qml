import QtQuick
import Vorne
import QtQuick.Controls
import QtQuick.Layouts

// The sidebar of the show-control view: the local packages, the cloud sync section while the
// cloud is in use, and the notice footer under the list. Package and gig rows are made only while
// they are in view.
FocusScope {
    id: sidebar
    required property VORNEBridge app

    readonly property var bundles: app.cachedBundles
    readonly property var workspaces: app.workspaces
    readonly property bool working: app.isWorking

    function selectedIndex() {
        for (let i = 0; i < bundles.length; ++i)
            if (bundles[i].bundleID === app.selectedBundleID) return i
        return -1
    }
    // Arrow keys move the list selection only; opening a package is the row's own click. The
    // keyboard focus goes along, so the ring shows where the keys act.
    function moveSelection(step) {
        if (bundles.length === 0) return
        const index = Math.max(0, Math.min(bundles.length - 1, selectedIndex() + step))
        app.selectedBundleID = bundles[index].bundleID
        const row = bundleRows.itemAt(index)
        if (row) row.forceActiveFocus(Qt.TabFocusReason)
    }

    // Where the keyboard starts on this page: the open package, else the first one.
    function focusSelectedRow() {
        const row = bundleRows.itemAt(Math.max(0, selectedIndex()))
        if (!row) return false
        row.forceActiveFocus(Qt.TabFocusReason)
        return true
    }

    ScrollView {
        id: scroll
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: footer.top
        contentWidth: availableWidth
        clip: true
        Keys.onUpPressed: sidebar.moveSelection(-1)
        Keys.onDownPressed: sidebar.moveSelection(1)

        ColumnLayout {
            width: scroll.availableWidth
            spacing: 2

            SectionHeader { text: "PAIKALLISET SHOW-PAKETIT" }
            PlainText {
                objectName: "noPackagesText"
                visible: sidebar.bundles.length === 0
                Layout.leftMargin: 16
                Layout.bottomMargin: 4
                text: "Ei synkronoituja keikkoja"
                color: Theme.secondaryText
                font.pixelSize: Theme.body
            }
            LazyColumn {
                id: bundleRows
                Layout.fillWidth: true
                flickable: scroll.contentItem
                spacing: 2
                model: sidebar.bundles
                delegate: ItemDelegate {
                    id: row
                    focusPolicy: Qt.StrongFocus
                    objectName: "bundleRow"
                    required property var modelData
                    required property int index
                    readonly property bool selected: modelData.bundleID === sidebar.app.selectedBundleID
                    readonly property string title: modelData.title !== "" ? modelData.title : "Nimetön keikka"
                    readonly property string secondLine: modelData.gigDate + " · " + modelData.workspaceName
                    // A list item (not a button), so a screen reader says which one is open.
                    Accessible.name: title + ", " + secondLine
                    Accessible.selectable: true
                    Accessible.selected: selected
                    x: 8
                    width: ListView.view.width - 16
                    padding: 8
                    leftPadding: 10
                    onClicked: sidebar.app.select(index)
                    background: Rectangle {
                        radius: 6
                        color: row.selected ? Theme.accentFill : (row.hovered ? Qt.rgba(1, 1, 1, 0.06) : "transparent")
                        FocusRing { control: row }
                    }
                    // The row's name already says both lines.
                    contentItem: ColumnLayout {
                        spacing: 3
                        ElidedTitle {
                            Layout.fillWidth: true
                            fullText: row.title
                            color: Theme.primaryText
                            font.pixelSize: Theme.body
                            Accessible.ignored: true
                        }
                        ElidedTitle {
                            Layout.fillWidth: true
                            fullText: row.secondLine
                            color: row.selected ? Qt.rgba(1, 1, 1, 0.88) : Theme.secondaryText
                            font.pixelSize: Theme.caption
                            Accessible.ignored: true
                        }
                    }
                }
            }

            SectionHeader {
                visible: sidebar.app.accessState === "onlineReady"
                Layout.topMargin: 14
                text: "SYNKRONOI BRAVIK CLOUDISTA"
            }
            Loader {
                objectName: "syncSection"
                active: sidebar.app.accessState === "onlineReady"
                visible: active
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                sourceComponent: sidebar.workspaces.length === 0 ? fetchWorkspacesForm : workspaceForm
            }
            Item { Layout.preferredHeight: 12 }
        }
    }

    Component {
        id: fetchWorkspacesForm
        ColumnLayout {
            PlainButton {
                objectName: "fetchWorkspacesButton"
                text: sidebar.working ? "Haetaan…" : "Hae bändityötilat"
                enabled: !sidebar.working
                onClicked: sidebar.app.loadWorkspaces()
            }
        }
    }

    Component {
        id: workspaceForm
        ColumnLayout {
            spacing: 8
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 6
                PlainText {
                    text: "Työtila"
                    color: Theme.secondaryText
                    font.pixelSize: Theme.caption
                    font.weight: Font.DemiBold
                }
                ComboBox {
                    objectName: "workspacePicker"
                    Accessible.name: "Työtila"
                    Layout.fillWidth: true
                    model: sidebar.workspaces
                    textRole: "name"
                    currentIndex: {
                        for (let i = 0; i < sidebar.workspaces.length; ++i)
                            if (sidebar.workspaces[i].id === sidebar.app.selectedWorkspaceID) return i
                        return -1
                    }
                    onActivated: index => sidebar.app.selectedWorkspaceID = sidebar.workspaces[index].id
                }
            }
            PlainButton {
                objectName: "fetchShowsButton"
                text: sidebar.working ? "Haetaan…" : "Hae keikat"
                enabled: !sidebar.working && sidebar.app.selectedWorkspaceID !== ""
                onClicked: sidebar.app.loadShows()
            }
            LazyColumn {
                Layout.fillWidth: true
                flickable: scroll.contentItem
                spacing: 8
                model: sidebar.app.cloudShows
                delegate: ItemDelegate {
                    id: gig
                    focusPolicy: Qt.StrongFocus
                    objectName: "gigRow"
                    required property var modelData
                    required property int index
                    width: ListView.view.width
                    readonly property string title: modelData.title !== "" ? modelData.title : "Nimetön keikka"
                    readonly property bool synchronizing: modelData.id === sidebar.app.synchronizingShowID
                    Accessible.name: title + ", " + modelData.gigDate
                    enabled: !sidebar.working
                    // The row being synced stays bright beside its spinner; the others dim.
                    opacity: enabled || synchronizing ? 1 : 0.45
                    padding: 8
                    onClicked: sidebar.app.synchronize(index)
                    background: Rectangle {
                        radius: 6
                        color: gig.pressed ? Qt.rgba(1, 1, 1, 0.12) : Qt.rgba(1, 1, 1, gig.hovered ? 0.09 : 0.05)
                        FocusRing { control: gig }
                    }
                    contentItem: RowLayout {
                        spacing: 8
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            ElidedTitle {
                                Layout.fillWidth: true
                                fullText: gig.title
                                color: Theme.primaryText
                                font.pixelSize: Theme.body
                                Accessible.ignored: true
                            }
                            ElidedTitle {
                                Layout.fillWidth: true
                                fullText: gig.modelData.gigDate
                                color: Theme.secondaryText
                                font.pixelSize: Theme.caption
                                Accessible.ignored: true
                            }
                        }
                        BusyIndicator {
                            objectName: "gigSyncIndicator"
                            visible: gig.synchronizing
                            running: visible
                            Layout.preferredWidth: 26
                            Layout.preferredHeight: 26
                            // Bright in the row that the sync has disabled, too.
                            palette.text: Theme.accent
                            palette.disabled.text: Theme.accent
                            Accessible.name: "Synkronoidaan " + gig.title + "…"
                            Accessible.ignored: !visible
                        }
                    }
                }
            }
        }
    }

    // The notice footer, always there, also with an empty notice.
    Rectangle {
        id: footer
        objectName: "sidebarFooter"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: noticeText.implicitHeight + 24
        color: Theme.barMaterial
        Rectangle { width: parent.width; height: 1; color: Theme.separator }
        PlainText {
            id: noticeText
            objectName: "footerNotice"
            // Announced on every change: the notice is where the model tells what just happened.
            Accessible.role: Accessible.AlertMessage
            x: 12
            y: 12
            width: parent.width - 24
            text: sidebar.app.notice
            color: Theme.secondaryText
            font.pixelSize: Theme.caption2
            wrapMode: Text.Wrap
            maximumLineCount: 3
            elide: Text.ElideRight
        }
    }
}
