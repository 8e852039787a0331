import QtQuick
import QtQuick.Layouts

// The title of a sidebar section.
PlainText {
    Layout.fillWidth: true
    Layout.leftMargin: 16
    Layout.topMargin: 10
    Layout.bottomMargin: 4
    color: Theme.secondaryText
    font.pixelSize: Theme.caption
    font.bold: true
    elide: Text.ElideRight
}
