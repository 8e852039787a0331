import QtQuick
import QtQuick.Layouts

// The empty state of a column: a large symbol, a title and a short description, centred.
Item {
    id: view
    property string title
    property string symbol
    property string description

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 64, 440)
        spacing: 10

        SymbolImage {
            Layout.alignment: Qt.AlignHCenter
            symbol: view.symbol
            size: 48
            color: Theme.secondaryText
        }
        PlainText {
            Layout.fillWidth: true
            text: view.title
            color: Theme.primaryText
            font.pixelSize: Theme.title2
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        PlainText {
            Layout.fillWidth: true
            text: view.description
            color: Theme.secondaryText
            font.pixelSize: Theme.body
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
    }
}
