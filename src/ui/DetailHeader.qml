import QtQuick
import QtQuick.Layouts

// The top of a package's page: the gig's title, its date and place, and that it is ready offline.
RowLayout {
    id: header
    required property var bundle

    objectName: "header"
    ColumnLayout {
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignTop
        spacing: 7
        ElidedTitle {
            objectName: "headerTitle"
            Layout.fillWidth: true
            fullText: header.bundle.title !== "" ? header.bundle.title : "Nimetön keikka"
            lines: 2
            color: Theme.primaryText
            font.pixelSize: 34
            font.bold: true
        }
        PlainText {
            objectName: "headerPlace"
            Layout.fillWidth: true
            text: [header.bundle.gigDate, header.bundle.venueName, header.bundle.city]
                  .filter(part => part !== "").join(" · ")
            color: Theme.secondaryText
            font.pixelSize: Theme.body
            wrapMode: Text.Wrap
        }
    }
    Row {
        Layout.alignment: Qt.AlignTop
        spacing: 6
        SymbolImage {
            symbol: "checkmark.circle.fill"
            color: Theme.green
            size: Theme.headline + 3
            anchors.verticalCenter: parent.verticalCenter
        }
        PlainText {
            text: "OFFLINE-VALMIS"
            color: Theme.green
            font.pixelSize: Theme.headline
            font.bold: true
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
