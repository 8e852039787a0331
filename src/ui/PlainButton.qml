import QtQuick
import QtQuick.Controls

// The default and bordered buttons; `destructive` gives the label the red of a destructive role.
// A label colour set here holds in every state, so a disabled button dims its own label.
Button {
    id: button
    property bool destructive: false
    // Named also when a screen reader starts after the button was made; read only while shown.
    Accessible.name: text
    Accessible.ignored: !visible
    palette.buttonText: !enabled ? Theme.palette.disabled.buttonText : destructive ? Theme.red : Theme.primaryText
    background: Rectangle {
        implicitWidth: 80
        implicitHeight: 30
        radius: 6
        color: button.down ? "#55555c" : button.hovered ? "#4a4a50" : "#3d3d43"
        opacity: button.enabled ? 1 : 0.5
        border.color: Qt.rgba(1, 1, 1, 0.08)
        border.width: 1
        FocusRing { control: button }
    }
}
