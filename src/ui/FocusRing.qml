import QtQuick

// The ring a control shows while it has the keyboard focus, drawn just inside its edge.
Rectangle {
    property Item control: parent
    property color ringColor: Theme.focusRing

    anchors.fill: parent
    radius: 6
    color: "transparent"
    border.width: 2
    border.color: ringColor
    visible: control.visualFocus
}
