import QtQuick
import Vorne
import QtQuick.Layouts

// What the last probe of Mixing Station's local interface found, and the button that probes again.
TitledBox {
    id: card
    required property VORNEBridge app

    readonly property var snapshot: app.mixingStation
    readonly property var look: Theme.mixingStationLook(snapshot.state)

    objectName: "mixingStationCard"
    title: "MIXING STATION · PAIKALLINEN YHTEYS"
    RowLayout {
        width: parent.width
        spacing: 16
        SymbolImage {
            Layout.alignment: Qt.AlignTop
            symbol: card.look.symbol
            color: card.look.color
            size: Theme.title2 + 6
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            spacing: 5
            PlainText {
                text: card.look.label
                color: card.look.color
                font.pixelSize: Theme.caption
                font.bold: true
            }
            PlainText {
                Layout.fillWidth: true
                text: card.snapshot.detail
                color: Theme.primaryText
                font.pixelSize: Theme.subheadline
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
            }
            PlainText {
                Layout.fillWidth: true
                visible: card.snapshot.state === "connected"
                text: card.snapshot.endpointLabel
                color: Theme.secondaryText
                font.pixelSize: Theme.caption
                font.family: Theme.monospaced
                wrapMode: Text.Wrap
            }
            PlainText {
                Layout.fillWidth: true
                visible: card.snapshot.state === "connected"
                text: "Lukutila on yhdistetty. Kirjoitusreittiä ei ole vielä paritettu: VORNE ei lähetä tempo-, cue-, scene-, PEQ- tai kanavakomentoa ennen erikseen hyväksyttyä kartoitusta."
                color: Theme.secondaryText
                font.pixelSize: Theme.caption
                wrapMode: Text.Wrap
            }
        }
        Item { Layout.minimumWidth: 12 }
        PlainButton {
            objectName: "checkNowButton"
            Layout.alignment: Qt.AlignTop
            text: "Tarkista nyt"
            enabled: card.snapshot.state !== "checking"
            onClicked: card.app.refreshMixingStation()
        }
    }
}
