import QtQuick
import Vorne
import QtQuick.Controls
import QtQuick.Layouts

// The page of one offline show package: header, live control, the LAN link, Mixing Station, the
// adapter tiles and the setlists.
ScrollView {
    id: page
    objectName: "showDetailView"
    required property VORNEBridge app
    required property var bundle
    required property var liveState

    contentWidth: availableWidth
    ScrollBar.vertical.policy: ScrollBar.AlwaysOn

    Item {
        implicitWidth: page.availableWidth
        implicitHeight: content.implicitHeight + 64

        ColumnLayout {
            id: content
            x: 32
            y: 32
            width: page.availableWidth - 64
            spacing: 26

            DetailHeader {
                Layout.fillWidth: true
                bundle: page.bundle
            }
            LiveControlCard {
                Layout.fillWidth: true
                liveState: page.liveState
            }
            LANLinkCard {
                Layout.fillWidth: true
                app: page.app
            }
            MixingStationCard {
                Layout.fillWidth: true
                app: page.app
            }
            AdapterTilesCard {
                Layout.fillWidth: true
                tiles: page.app.integrationTiles
            }
            SetlistsCard {
                Layout.fillWidth: true
                flickable: page.contentItem
                setlists: page.bundle.setlists
            }
        }
    }
}
