import QtQuick
import QtQuick.Layouts

// The package's setlists with their numbered songs, or the empty form when it has none. The songs
// are made only while they are in the page's view.
ColumnLayout {
    id: card
    required property var setlists
    // The page's scrolling area.
    required property Flickable flickable

    objectName: "rundown"
    spacing: 12
    PlainText {
        text: "SETTILISTAT"
        color: Theme.primaryText
        font.pixelSize: Theme.headline
        font.bold: true
    }
    ContentUnavailableView {
        objectName: "noSetlistView"
        visible: card.setlists.length === 0
        Layout.fillWidth: true
        Layout.preferredHeight: visible ? 190 : 0
        title: "Ei settilistaa"
        symbol: "music.note.list"
        description: "BRAVIK Cloudissa tälle keikalle ei ole vielä settilistaa."
    }
    Repeater {
        model: card.setlists
        delegate: Card {
            id: setlistCard
            objectName: "setlistCard"
            required property var modelData
            Layout.fillWidth: true
            Layout.preferredHeight: implicitHeight
            padding: 16
            fill: 0.035
            ColumnLayout {
                width: parent.width
                spacing: 8
                RowLayout {
                    Layout.fillWidth: true
                    ElidedTitle {
                        Layout.fillWidth: true
                        fullText: setlistCard.modelData.title !== "" ? setlistCard.modelData.title : "Nimetön settilista"
                        color: Theme.primaryText
                        font.pixelSize: Theme.title3
                        font.weight: Font.DemiBold
                    }
                    PlainText {
                        text: setlistCard.modelData.songs.length === 1 ? "1 kappale" : setlistCard.modelData.songs.length + " kappaletta"
                        color: Theme.secondaryText
                        font.pixelSize: Theme.body
                    }
                }
                LazyColumn {
                    Layout.fillWidth: true
                    flickable: card.flickable
                    model: setlistCard.modelData.songs
                    delegate: ColumnLayout {
                        id: songRow
                        objectName: "songRow"
                        required property var modelData
                        required property int index
                        width: ListView.view.width
                        spacing: 0
                        RowLayout {
                            Layout.fillWidth: true
                            Layout.topMargin: 7
                            Layout.bottomMargin: 7
                            spacing: 16
                            PlainText {
                                Layout.alignment: Qt.AlignVCenter
                                Layout.minimumWidth: 22
                                objectName: "songNumber"
                                font.family: Theme.tabularDigits
                                text: String(songRow.index + 1)
                                color: Theme.secondaryText
                                font.pixelSize: Theme.body
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                PlainText {
                                    Layout.fillWidth: true
                                    text: songRow.modelData.title !== "" ? songRow.modelData.title : "Ei kappalenimeä"
                                    color: Theme.primaryText
                                    font.pixelSize: Theme.body
                                    elide: Text.ElideRight
                                }
                                // Laid out even when empty: every row is then as tall as the next, and
                                // a list that knows its height from the rows it has made keeps it
                                // wherever the page is scrolled.
                                PlainText {
                                    Layout.fillWidth: true
                                    text: songRow.modelData.subtitle
                                    color: Theme.secondaryText
                                    font.pixelSize: Theme.caption
                                    elide: Text.ElideRight
                                }
                            }
                            PlainText {
                                objectName: "songDuration"
                                font.family: Theme.tabularDigits
                                text: songRow.modelData.duration
                                color: Theme.secondaryText
                                font.pixelSize: Theme.body
                            }
                        }
                        Rectangle {
                            Layout.fillWidth: true
                            Layout.preferredHeight: 1
                            color: Theme.separator
                        }
                    }
                }
            }
        }
    }
}
