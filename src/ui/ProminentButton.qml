import QtQuick
import QtQuick.Controls

// The prominent bordered button: filled with the accent colour, for the main action of a form.
Button {
    id: button
    // Named also when a screen reader starts after the button was made; read only while shown.
    Accessible.name: text
    Accessible.ignored: !visible
    palette.buttonText: enabled ? "#ffffff" : Theme.palette.disabled.highlightedText
    background: Rectangle {
        implicitWidth: 80
        implicitHeight: 30
        radius: 6
        color: !button.enabled ? Theme.palette.disabled.highlight
             : button.down ? Qt.darker(Theme.accentFill, 1.25)
             : button.hovered ? Qt.lighter(Theme.accentFill, 1.15) : Theme.accentFill
        FocusRing { control: button; ringColor: "#ffffff" }
    }
}
