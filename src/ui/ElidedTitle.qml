import QtQuick
import QtQuick.Controls

// A title on at most `lines` lines, wrapped between words, that, when it is too long, ends at the
// last whole word that fits, followed by an ellipsis; hovering it shows the full text. A first word
// too wide on its own is cut where it must.
PlainText {
    id: title
    property string fullText
    property int lines: 1
    readonly property bool shortened: text !== fullText

    function fits(candidate) {
        probe.text = candidate
        return probe.lineCount <= lines && probe.contentWidth <= width + 0.5
    }
    function wordElided() {
        if (width <= 0 || fits(fullText)) return fullText
        const words = fullText.split(" ")
        for (let count = words.length - 1; count > 0; --count) {
            const shorter = words.slice(0, count).join(" ").replace(/[\s,.;:·-]+$/, "") + "…"
            if (fits(shorter)) return shorter
        }
        return fullText
    }

    // Fitted by hand rather than by a binding: measuring writes the probe, which a binding would
    // then depend on.
    function refit() { text = wordElided() }
    onWidthChanged: refit()
    onFullTextChanged: refit()
    onLinesChanged: refit()
    onFontChanged: refit()
    Component.onCompleted: refit()

    wrapMode: Text.WordWrap
    maximumLineCount: lines
    elide: Text.ElideRight
    Accessible.name: fullText

    PlainText {
        id: probe
        visible: false
        width: title.width
        font: title.font
        wrapMode: Text.WordWrap
        Accessible.ignored: true
    }
    HoverHandler { id: hover }
    ToolTip.visible: shortened && hover.hovered
    ToolTip.text: fullText
    ToolTip.delay: 500
}
