import QtQuick

// The image of a system symbol, drawn with the bundled icon font. The symbol names stay those of
// the views; each maps to the nearest icon of the font.
PlainText {
    id: image
    property string symbol
    property int size: Theme.body + 4

    readonly property var codePoints: ({
        "checkmark.circle.fill": 0xe86c,            // check_circle
        "bolt.slash": 0xe3e6,                       // flash_off
        "arrow.triangle.2.circlepath": 0xe627,      // sync
        "antenna.radiowaves.left.and.right": 0xe8bf, // settings_input_antenna
        "music.note.list": 0xe03d,                  // queue_music
        "externaldrive.badge.xmark": 0xe4fa          // usb_off
    })

    text: codePoints[symbol] !== undefined ? String.fromCodePoint(codePoints[symbol]) : ""
    font.family: Theme.iconFamily
    font.pixelSize: size
    color: Theme.primaryText
    verticalAlignment: Text.AlignVCenter
    Accessible.ignored: true
}
