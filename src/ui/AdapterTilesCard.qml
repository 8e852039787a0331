import QtQuick
import QtQuick.Layouts

// One tile per LAN adapter, side by side; on a narrow page they take two rows, so that no tile
// is too narrow for its words.
TitledBox {
    id: card
    // [{key, name, connected, stateLabel, detail}], in the order shown.
    required property var tiles

    objectName: "integrations"
    title: "LÄHIVERKON ADAPTERIT"
    GridLayout {
        width: parent.width
        columns: width >= 5 * 120 + 4 * 12 ? 5 : 3
        columnSpacing: 12
        rowSpacing: 12
        Repeater {
            model: card.tiles
            delegate: Card {
                id: tile
                objectName: "tile_" + modelData.key
                required property var modelData
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Layout.alignment: Qt.AlignTop
                Layout.preferredHeight: implicitHeight
                radius: 8
                ColumnLayout {
                    width: parent.width
                    spacing: 7
                    PlainText {
                        Layout.fillWidth: true
                        text: tile.modelData.name
                        color: Theme.primaryText
                        font.pixelSize: Theme.headline
                        font.bold: true
                        wrapMode: Text.Wrap
                    }
                    PlainText {
                        Layout.fillWidth: true
                        text: tile.modelData.stateLabel
                        color: tile.modelData.connected ? Theme.green : Theme.secondaryText
                        font.pixelSize: Theme.caption
                        font.bold: true
                        wrapMode: Text.Wrap
                    }
                    // Wrapped between words; a detail longer than three lines ends at a word and
                    // shows itself whole on hover.
                    ElidedTitle {
                        objectName: "tileDetail"
                        Layout.fillWidth: true
                        fullText: tile.modelData.detail
                        lines: 3
                        color: Theme.secondaryText
                        font.pixelSize: Theme.caption
                    }
                }
            }
        }
    }
}
