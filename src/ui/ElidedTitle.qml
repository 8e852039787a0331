import QtQuick
import QtQuick.Controls

// A title on one line that, when it is too wide, ends at the last whole word that fits, followed by
// an ellipsis; hovering it shows the full text. A first word too wide on its own is cut where it must.
PlainText {
    id: title
    property string fullText
    readonly property bool shortened: text !== fullText

    function wordElided(available) {
        if (metrics.advanceWidth(fullText) <= available) return fullText
        const words = fullText.split(" ")
        for (let count = words.length - 1; count > 0; --count) {
            const shorter = words.slice(0, count).join(" ").replace(/[\s,.;:·-]+$/, "") + "…"
            if (metrics.advanceWidth(shorter) <= available) return shorter
        }
        return fullText
    }

    text: wordElided(width)
    elide: Text.ElideRight
    maximumLineCount: 1
    Accessible.name: fullText

    FontMetrics {
        id: metrics
        font: title.font
    }
    HoverHandler { id: hover }
    ToolTip.visible: shortened && hover.hovered
    ToolTip.text: fullText
    ToolTip.delay: 500
}
