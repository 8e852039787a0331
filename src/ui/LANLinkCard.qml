import QtQuick
import Vorne
import QtQuick.Layouts

// The LAN link: how to start it (with the reason when it failed), that it is starting, or, once
// ready, the name the tablets see it under, its port, the local API's line, the pairing code and the
// buttons that end the links.
TitledBox {
    id: card
    required property VORNEBridge app

    readonly property var agentStatus: app.localAgentStatus
    readonly property var serverStatus: app.bravikCloudAgentStatus
    readonly property string advertisedName: app.gignetPresence.advertisedName

    function agentHTTPStatus() {
        switch (serverStatus.kind) {
        case "ready":
            return { text: "BRAVIK Cloud Server API: http://localhost:" + serverStatus.port
                           + " · mikseri ja paikalliset show-paketit", mono: true, color: Theme.green }
        case "failed":
            return { text: "BRAVIK Cloud Server ei käynnistynyt. " + serverStatus.text, mono: false, color: Theme.red }
        case "starting":
            return { text: "BRAVIK Cloud Server käynnistyy…", mono: false, color: Theme.orange }
        default:
            return { text: "BRAVIK Cloud Server ei ole käynnissä.", mono: false, color: Theme.secondaryText }
        }
    }

    objectName: "localAgentCard"
    title: card.agentStatus.kind === "ready" ? "LÄHIVERKKOLINKKI · VALMIS" : "LÄHIVERKKOLINKKI"

    // A form replaced under the keyboard focus hands it to its first control; the loader, a focus
    // scope, holds the focus in between.
    Loader {
        id: form
        width: parent.width
        onLoaded: if (activeFocus && item.firstControl) item.firstControl.forceActiveFocus(Qt.TabFocusReason)
        sourceComponent: {
            switch (card.agentStatus.kind) {
            case "ready": return agentReadyForm
            case "starting": return agentStartingForm
            default: return agentStartForm
            }
        }
    }

    Component {
        id: agentReadyForm
        RowLayout {
            readonly property Item firstControl: pairingCode
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 5
                PlainText {
                    Layout.fillWidth: true
                    objectName: "advertisedName"
                    text: (card.advertisedName !== "" ? "Tableteilla nimellä " + card.advertisedName
                                                      : "Nimeä ei ole vielä julkaistu lähiverkkoon")
                          + " · DNS-SD: _bravik-show._tcp · portti " + card.agentStatus.port
                    color: Theme.primaryText
                    font.pixelSize: Theme.subheadline
                    font.weight: Font.DemiBold
                    wrapMode: Text.Wrap
                }
                PlainText {
                    objectName: "agentHTTPStatus"
                    readonly property var line: card.agentHTTPStatus()
                    Layout.fillWidth: true
                    text: line.text
                    color: line.color
                    font.pixelSize: Theme.caption
                    font.family: line.mono ? Theme.monospaced : Qt.application.font.family
                    wrapMode: Text.Wrap
                }
                // TOLV and VASK need nothing else from this page: it is a Tab stop, read on arrival.
                TextEdit {
                    id: pairingCode
                    objectName: "pairingCode"
                    Layout.fillWidth: true
                    activeFocusOnTab: true
                    text: "Parituskoodi: " + card.app.localPairingToken
                    readOnly: true
                    selectByMouse: true
                    color: Theme.primaryText
                    selectionColor: Theme.accentFill
                    font.pixelSize: Theme.caption
                    font.family: Theme.monospaced
                    wrapMode: TextEdit.Wrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    Accessible.focusable: true
                    padding: 4
                    Rectangle {
                        anchors.fill: parent
                        radius: 4
                        color: "transparent"
                        border.width: 2
                        border.color: Theme.focusRing
                        visible: pairingCode.activeFocus
                    }
                }
                PlainText {
                    Layout.fillWidth: true
                    text: "BRAVIK Gignet yhdistää TOLV:n ja VASK:n paritetussa keikkaverkossa. Paikallinen HTTP-rajapinta palvelee tämän tietokoneen selain- ja mikseriyhteyksiä; Mixing Station on vaihtoehtoinen mikserireitti."
                    color: Theme.secondaryText
                    font.pixelSize: Theme.caption
                    wrapMode: Text.Wrap
                }
            }
            ColumnLayout {
                Layout.alignment: Qt.AlignVCenter
                spacing: 8
                PlainButton {
                    objectName: "rotateTokenButton"
                    Layout.alignment: Qt.AlignRight
                    text: "Katkaise linkit ja vaihda koodi"
                    destructive: true
                    onClicked: card.app.rotateGignetPairingToken()
                }
                PlainButton {
                    objectName: "agentStopButton"
                    Layout.alignment: Qt.AlignRight
                    text: "Pysäytä"
                    destructive: true
                    onClicked: card.app.stopLocalAgent()
                }
            }
        }
    }

    Component {
        id: agentStartingForm
        Row {
            spacing: 8
            SymbolImage {
                symbol: "antenna.radiowaves.left.and.right"
                anchors.verticalCenter: parent.verticalCenter
            }
            PlainText {
                text: "Lähiverkkolinkki käynnistyy…"
                color: Theme.primaryText
                font.pixelSize: Theme.body
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }

    Component {
        id: agentStartForm
        RowLayout {
            readonly property Item firstControl: startButton
            ColumnLayout {
            Layout.fillWidth: true
            spacing: 8
            FailureText {
                objectName: "agentFailure"
                Layout.fillWidth: true
                text: card.agentStatus.kind === "failed" ? "Lähiverkkolinkki ei käynnistynyt. " + card.agentStatus.text : ""
            }
            FailureText {
                objectName: "serverFailure"
                Layout.fillWidth: true
                text: card.serverStatus.kind === "failed" ? card.agentHTTPStatus().text : ""
            }
            PlainText {
                Layout.fillWidth: true
                text: "Käynnistä yksi tietokoneen lähiverkkoyhteys TOLV:n, VASK:n ja ORMI:n adaptereille. Mikseri voidaan liittää suoraan X32:een tai vaihtoehtoisesti Mixing Stationin kautta."
                color: Theme.secondaryText
                font.pixelSize: Theme.body
                wrapMode: Text.Wrap
            }
            }
            ProminentButton {
                id: startButton
                objectName: "agentStartButton"
                text: "Käynnistä"
                onClicked: card.app.startLocalAgent()
            }
        }
    }
}
