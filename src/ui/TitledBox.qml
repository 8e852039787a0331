import QtQuick
import QtQuick.Controls

// A group box: its title above, its content on a faint rounded panel.
GroupBox {
    id: box
    padding: 14
    topPadding: label.implicitHeight + 8 + 14

    label: PlainText {
        text: box.title
        color: Theme.secondaryText
        font.pixelSize: Theme.caption
        font.bold: true
        elide: Text.ElideRight
        width: box.availableWidth
    }
    background: Rectangle {
        y: box.label.implicitHeight + 8
        width: parent.width
        height: parent.height - y
        radius: 8
        color: Qt.rgba(1, 1, 1, 0.04)
        border.color: Qt.rgba(1, 1, 1, 0.09)
    }
}
