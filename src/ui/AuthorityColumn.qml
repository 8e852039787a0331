import QtQuick
import QtQuick.Layouts

// One column of the live-control card: who controls one side of the show.
ColumnLayout {
    id: column
    property string title
    property string summary
    property bool external: false
    spacing: 5

    PlainText {
        text: column.title.toUpperCase()
        color: Theme.secondaryText
        font.pixelSize: Theme.caption
        font.bold: true
    }
    PlainText {
        text: column.summary
        color: Theme.primaryText
        font.pixelSize: Theme.headline
        font.bold: true
    }
    PlainText {
        text: column.external ? "VORNE seuraa eikä lähetä GO:ta." : "Ei aktiivista paikallisohjausta."
        color: Theme.secondaryText
        font.pixelSize: Theme.caption
    }
}
