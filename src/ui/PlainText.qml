import QtQuick

// Text shown as it is: names and details come from the cloud and from peers, and markup in them
// must never be read as rich text.
Text {
    textFormat: Text.PlainText
}
