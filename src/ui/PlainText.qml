import QtQuick

// Text shown as it is: names and details come from the cloud and from peers, and markup in them
// must never be read as rich text. A screen reader reads it as the static text it is, and only
// while it is shown.
Text {
    textFormat: Text.PlainText
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    Accessible.ignored: !visible || text === ""
}
