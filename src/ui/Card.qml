import QtQuick

// A card: its content padded 12 pixels on a faint rounded panel, as wide as its place allows.
Item {
    id: card
    default property alias content: holder.data
    property real radius: 10
    property real padding: 12
    property real fill: 0.05

    implicitWidth: holder.childrenRect.width + 2 * padding
    implicitHeight: holder.childrenRect.height + 2 * padding

    Rectangle {
        anchors.fill: parent
        radius: card.radius
        color: Qt.rgba(1, 1, 1, card.fill)
    }
    Item {
        id: holder
        x: card.padding
        y: card.padding
        width: card.width - 2 * card.padding
        height: childrenRect.height
    }
}
