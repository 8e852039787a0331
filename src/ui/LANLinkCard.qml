import QtQuick
import Vorne
import QtQuick.Layouts

// The LAN link: how to start it, that it is starting, or, once ready, its port, the local API's line,
// the pairing code and the buttons that end the links.
TitledBox {
    id: card
    required property VORNEBridge app

    readonly property var agentStatus: app.localAgentStatus
    readonly property var serverStatus: app.bravikCloudAgentStatus

    function agentHTTPStatus() {
        switch (serverStatus.kind) {
        case "ready":
            return { text: "BRAVIK Cloud Server API: http://localhost:" + serverStatus.port
                           + " · mikseri ja paikalliset show-paketit", mono: true, color: Theme.green }
        case "failed":
            return { text: "BRAVIK Cloud Server ei käynnistynyt: " + serverStatus.text, mono: false, color: Theme.red }
        case "starting":
            return { text: "BRAVIK Cloud Server käynnistyy…", mono: false, color: Theme.orange }
        default:
            return { text: "BRAVIK Cloud Server ei ole käynnissä.", mono: false, color: Theme.secondaryText }
        }
    }

    objectName: "localAgentCard"
    title: card.agentStatus.kind === "ready" ? "BRAVIK CLOUD SERVER · VALMIS" : "BRAVIK CLOUD SERVER"

    Loader {
        width: parent.width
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
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 5
                PlainText {
                    Layout.fillWidth: true
                    text: "BRAVIK Gignet · DNS-SD: _bravik-show._tcp · portti " + card.agentStatus.port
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
                TextEdit {
                    Layout.fillWidth: true
                    text: "Parituskoodi: " + card.app.localPairingToken
                    readOnly: true
                    selectByMouse: true
                    color: Theme.primaryText
                    selectionColor: Theme.accent
                    font.pixelSize: Theme.caption
                    font.family: Theme.monospaced
                    wrapMode: TextEdit.Wrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                PlainText {
                    Layout.fillWidth: true
                    text: "BRAVIK Gignet yhdistää TOLVn ja VASKn paritetussa keikkaverkossa. Paikallinen HTTP-rajapinta palvelee tämän tietokoneen selain- ja mikseriyhteyksiä; Mixing Station on vaihtoehtoinen mikserireitti."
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
                text: "Käynnistetään lähiverkkoon…"
                color: Theme.primaryText
                font.pixelSize: Theme.body
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }

    Component {
        id: agentStartForm
        RowLayout {
            PlainText {
                Layout.fillWidth: true
                text: "Käynnistä yksi tietokoneen lähiverkkoyhteys TOLVn, VASKn ja ORMIn adaptereille. Mikseri voidaan liittää suoraan X32:een tai vaihtoehtoisesti Mixing Stationin kautta."
                color: Theme.secondaryText
                font.pixelSize: Theme.body
                wrapMode: Text.Wrap
            }
            ProminentButton {
                objectName: "agentStartButton"
                text: "Käynnistä"
                onClicked: card.app.startLocalAgent()
            }
        }
    }
}
