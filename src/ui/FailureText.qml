import QtQuick

// A service's failure, in words and in the error colour, where the service is shown. Its role is
// the one a screen reader announces when it appears or changes; shown only while there is one.
PlainText {
    color: Theme.red
    font.pixelSize: Theme.caption
    wrapMode: Text.Wrap
    visible: text !== ""
    Accessible.role: Accessible.AlertMessage
}
