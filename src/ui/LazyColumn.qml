import QtQuick

// Rows in a page that scrolls as a whole, made only while they are in the page's view: a tour's
// worth of packages, a long gig list or a setlist of thousands of songs costs the rows on screen.
// The rows take their place in the page's layout as a column would; a list that the page's
// scrolling moves shows the part of them that is in view.
Item {
    id: lazy
    // The page's own scrolling area.
    required property Flickable flickable
    property alias model: list.model
    property alias delegate: list.delegate
    property alias spacing: list.spacing
    readonly property int count: list.count

    // The list knows its whole height from the rows it has made; it always makes at least one.
    implicitHeight: list.count > 0 ? list.contentHeight : 0

    // The row at `index`, brought into the page's view first so that it exists.
    function itemAt(index) {
        if (index < 0 || index >= list.count) return null
        const rowHeight = list.contentHeight / list.count
        const top = lazy.mapToItem(flickable.contentItem, 0, 0).y
        const rowTop = top + index * rowHeight
        if (rowTop < flickable.contentY || rowTop + rowHeight > flickable.contentY + flickable.height) {
            const most = Math.max(0, flickable.contentHeight - flickable.height)
            flickable.contentY = Math.max(0, Math.min(most, rowTop - (flickable.height - rowHeight) / 2))
        }
        place()
        list.forceLayout()
        return list.itemAtIndex(index)
    }

    // Moves the list to the part of the rows in the page's view and two views' height on either
    // side, so a short scroll finds its rows made and a row under the keyboard focus stays.
    function place() {
        if (!flickable) return
        const top = lazy.mapToItem(flickable.contentItem, 0, 0).y
        const margin = 2 * flickable.height
        const from = Math.max(0, Math.min(lazy.height - 1, flickable.contentY - margin - top))
        const to = Math.min(lazy.height, flickable.contentY + flickable.height + margin - top)
        list.y = from
        list.height = Math.max(1, to - from)
        list.contentY = list.originY + from
    }

    onHeightChanged: place()
    onWidthChanged: place()
    Component.onCompleted: place()
    Connections {
        target: lazy.flickable
        function onContentYChanged() { lazy.place() }
        function onContentHeightChanged() { lazy.place() }
        function onHeightChanged() { lazy.place() }
    }

    ListView {
        id: list
        width: lazy.width
        interactive: false
        clip: true
        // Made only in view; the page keeps no rows beyond it.
        cacheBuffer: 0
        // A current item would be kept made wherever the page is.
        currentIndex: -1
        highlightFollowsCurrentItem: false
        boundsBehavior: Flickable.StopAtBounds
    }
}
