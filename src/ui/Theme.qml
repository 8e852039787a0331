pragma Singleton
import QtQuick

// The window's one dark look: system colours and text styles of a dark desktop, sized so that a
// crew member can read every line at a dark venue.
QtObject {
    // Colours
    readonly property color background: "#1e1e20"
    readonly property color sidebarBackground: "#252528"
    readonly property color barMaterial: "#2c2c30"
    readonly property color separator: "#3a3a3e"
    readonly property color primaryText: "#ececef"
    readonly property color secondaryText: "#a9a9b0"
    readonly property color green: "#32d74b"
    readonly property color orange: "#ff9f0a"
    // Light enough for a label on a button's grey (5:1), as a dark room needs.
    readonly property color red: "#ff9389"
    readonly property color accent: "#0a84ff"
    // A selected row's and a prominent button's fill: dark enough that light text on it reads at
    // 5.5:1, and the focus ring still stands out on it at 3.5:1.
    readonly property color accentFill: "#0058c8"
    readonly property color focusRing: "#8ec5ff"

    // Text styles in pixels
    readonly property int body: 14
    readonly property int headline: 15
    readonly property int subheadline: 13
    readonly property int footnote: 12
    readonly property int caption: 12
    readonly property int caption2: 11
    readonly property int title3: 18
    readonly property int title2: 21

    readonly property string monospaced: "DejaVu Sans Mono"
    // Its digits all have one width, so columns of numbers line up whatever the desktop's default
    // font is (Qt 6.4 cannot ask a font for tabular figures).
    readonly property string tabularDigits: "DejaVu Sans"

    // The icon font ships inside the program, so the symbols look the same on every machine.
    readonly property FontLoader iconFont: FontLoader { source: "qrc:/Vorne/fonts/MaterialIcons-Regular.ttf" }
    readonly property string iconFamily: iconFont.name

    // The dark palette for the Fusion controls.
    readonly property Palette palette: Palette {
        window: "#1e1e20"
        windowText: "#ececef"
        base: "#2a2a2e"
        alternateBase: "#303034"
        text: "#ececef"
        button: "#3a3a3f"
        buttonText: "#ececef"
        brightText: "#ffffff"
        highlight: "#0058c8"
        highlightedText: "#ffffff"
        placeholderText: "#a0a0a8"
        toolTipBase: "#3a3a3f"
        toolTipText: "#ececef"
        light: "#4a4a50"
        midlight: "#404046"
        mid: "#2c2c30"
        dark: "#18181a"
        shadow: "#000000"
        link: "#4da3ff"
        linkVisited: "#b48cff"
        disabled.windowText: "#6c6c72"
        disabled.text: "#6c6c72"
        disabled.buttonText: "#6c6c72"
        disabled.button: "#2e2e32"
        disabled.highlight: "#37506e"
        disabled.highlightedText: "#9a9aa0"
    }

    // How a Mixing Station probe's state looks wherever it is shown; an unknown state as "unavailable".
    readonly property var mixingStationLooks: ({
        "checking": { label: "TARKISTETAAN", symbol: "arrow.triangle.2.circlepath", color: orange },
        "connected": { label: "YHDISTETTY", symbol: "checkmark.circle.fill", color: green },
        "available": { label: "AUKI · EI MIKSERIÄ", symbol: "bolt.slash", color: secondaryText },
        "unavailable": { label: "EI LÖYDY", symbol: "bolt.slash", color: secondaryText }
    })
    function mixingStationLook(state) { return mixingStationLooks[state] || mixingStationLooks["unavailable"] }
}
