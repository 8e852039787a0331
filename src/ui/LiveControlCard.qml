import QtQuick
import QtQuick.Layouts

// Who controls the song selection and the transport, and the live state with its lease.
TitledBox {
    id: card
    required property var liveState

    function authoritySummary(authority) {
        switch (authority.mode) {
        case "external": return authority.sourceLabel !== "" ? authority.sourceLabel : "Ulkoinen master"
        case "vorne": return "VORNE"
        case "manual": return "Käsiohjaus"
        default: return "Ei BRAVIK Gignetiä"
        }
    }

    objectName: "authorityCard"
    title: "LIVE-OHJAUS"
    // The columns keep their texts whole and move to a second line when the page is narrow.
    Flow {
        width: parent.width
        spacing: 32
        AuthorityColumn {
            title: "Kappalevalinta"
            summary: card.authoritySummary(card.liveState.songSelection)
            external: card.liveState.songSelection.mode === "external"
        }
        AuthorityColumn {
            title: "Toisto"
            summary: card.authoritySummary(card.liveState.transport)
            external: card.liveState.transport.mode === "external"
        }
        ColumnLayout {
            objectName: "stateColumn"
            spacing: 5
            PlainText {
                text: "TILA"
                color: Theme.secondaryText
                font.pixelSize: Theme.caption
                font.bold: true
            }
            PlainText {
                text: card.liveState.transportLabel
                color: Theme.primaryText
                font.pixelSize: Theme.title3
                font.bold: true
            }
            PlainText {
                text: "Revisio " + card.liveState.revision
                color: Theme.secondaryText
                font.pixelSize: Theme.caption
            }
            TextEdit {
                visible: card.liveState.sourceDeviceID !== ""
                text: "Master-laite: " + card.liveState.sourceDeviceID
                readOnly: true
                selectByMouse: true
                color: Theme.primaryText
                selectionColor: Theme.accentFill
                font.pixelSize: Theme.caption
                font.family: Theme.monospaced
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                Accessible.ignored: !visible
            }
            PlainText {
                id: leaseLine
                objectName: "leaseLine"
                readonly property var leaseEnd: card.liveState.leaseExpiresAt
                // The moment the line was last decided: at each new state, and again when the
                // lease ends, so a lease that runs out while nothing else changes says so all
                // the same, in words and in orange.
                property double decidedAt: Date.now()
                readonly property bool running: visible && !!leaseEnd && leaseEnd.getTime() > decidedAt
                onLeaseEndChanged: decidedAt = Date.now()
                visible: card.liveState.sourceDeviceID !== "" && leaseEnd !== null && leaseEnd !== undefined
                text: !visible ? ""
                      : running ? "Ohjausvuoro päättyy klo " + Qt.formatDateTime(leaseEnd, "H.mm")
                      : "Ohjausvuoro päättyi klo " + Qt.formatDateTime(leaseEnd, "H.mm") + " – ei ohjaavaa laitetta"
                color: running ? Theme.green : Theme.orange
                font.pixelSize: Theme.caption

                Timer {
                    // A timer that fires a little early sets a new, shorter interval.
                    running: leaseLine.running
                    interval: running ? Math.max(1, leaseLine.leaseEnd.getTime() - leaseLine.decidedAt + 1) : 1000
                    onTriggered: leaseLine.decidedAt = Date.now()
                }
            }
        }
    }
}
