import QtQuick

// The ring a control shows while the keyboard focus is on it, drawn just inside its edge.
// Qt marks a focus as visual only when Tab or an arrow brought it; a control that is disabled for
// a moment (a button while its work runs) gets its focus back without that mark. So the ring
// follows the keyboard's arrival and stays until the focus really moves away.
Rectangle {
    id: ring
    property Item control: parent
    property color ringColor: Theme.focusRing
    // Set when the keyboard brought the focus; cleared when an enabled control loses it.
    property bool keyboardReached: false
    readonly property bool shown: control.activeFocus && (control.visualFocus || keyboardReached)

    anchors.fill: parent
    radius: 6
    color: "transparent"
    border.width: 2
    border.color: ringColor
    visible: shown

    Connections {
        target: ring.control
        function onVisualFocusChanged() {
            if (ring.control.visualFocus) ring.keyboardReached = true
        }
        function onActiveFocusChanged() {
            if (!ring.control.activeFocus && ring.control.enabled) ring.keyboardReached = false
        }
        // A mouse press hands over focus without the keyboard.
        function onPressedChanged() {
            if (ring.control.pressed && !ring.control.visualFocus) ring.keyboardReached = false
        }
    }
}
