import QtQuick
import Vorne
import QtQuick.Controls
import QtQuick.Layouts

// The page of one offline show package: header, live control, the LAN link, Mixing Station, the
// adapter tiles and the setlists.
ScrollView {
    id: page
    objectName: "showDetailView"
    required property VORNEBridge app
    required property var bundle
    required property var liveState

    readonly property var snapshot: app.mixingStation
    readonly property var agentStatus: app.localAgentStatus
    readonly property var serverStatus: app.bravikCloudAgentStatus

    readonly property var mixingStationStates: ({
        "checking": { label: "TARKISTETAAN", symbol: "arrow.triangle.2.circlepath", color: Theme.orange },
        "connected": { label: "YHDISTETTY", symbol: "checkmark.circle.fill", color: Theme.green },
        "available": { label: "AVOINNA · EI MIKSERIÄ", symbol: "bolt.slash", color: Theme.secondaryText },
        "unavailable": { label: "EI LÖYDY", symbol: "bolt.slash", color: Theme.secondaryText }
    })
    readonly property var snapshotLook: mixingStationStates[snapshot.state] || mixingStationStates["unavailable"]

    readonly property var tiles: [
        { key: "ulma", name: "BRAVIK Cloud" },
        { key: "tolv", name: "TOLV • Tracks" },
        { key: "vask", name: "VASK • Lights" },
        { key: "ormi", name: "ORMI • Meters" },
        { key: "mixingStation", name: "Mixing Station" }
    ]

    function authoritySummary(authority) {
        switch (authority.mode) {
        case "external": return authority.sourceLabel !== "" ? authority.sourceLabel : "Ulkoinen master"
        case "vorne": return "VORNE"
        case "manual": return "Käsiohjaus"
        default: return "Ei BRAVIK Gignetiä"
        }
    }

    // Mixing Station's tile follows the live probe, never the package's stored entry.
    function displayedIntegration(key) {
        if (key === "mixingStation") {
            switch (snapshot.state) {
            case "checking":
                return { state: "unavailable", detail: "Tarkistetaan tämän Macin rajapintaa…" }
            case "connected":
                return { state: "connected",
                         detail: "Paikallinen REST-yhteys · "
                                 + (snapshot.mixerLabel !== "" ? snapshot.mixerLabel : "Mixing Station")
                                 + " · kirjoitus ei käytössä" }
            case "available":
                return { state: "unavailable", detail: "Mixing Station on auki, mutta ei yhteydessä mikseriin" }
            default:
                return { state: "unavailable", detail: "Ei paikallista Mixing Station -rajapintaa" }
            }
        }
        const entry = bundle.integrations[key]
        return entry !== undefined ? entry : { state: "unavailable", detail: "Ei paikallista adapteria" }
    }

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

    contentWidth: availableWidth
    ScrollBar.vertical.policy: ScrollBar.AlwaysOn

    Item {
        implicitWidth: page.availableWidth
        implicitHeight: content.implicitHeight + 64

    ColumnLayout {
        id: content
        x: 32
        y: 32
        width: page.availableWidth - 64
        spacing: 26

        // Header
        RowLayout {
            objectName: "header"
            Layout.fillWidth: true
            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                spacing: 7
                Text {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: page.bundle.title !== "" ? page.bundle.title : "Nimetön keikka"
                    color: Theme.primaryText
                    font.pixelSize: 34
                    font.bold: true
                    wrapMode: Text.Wrap
                }
                Text {
                    textFormat: Text.PlainText
                    objectName: "headerPlace"
                    Layout.fillWidth: true
                    text: [page.bundle.gigDate, page.bundle.venueName, page.bundle.city]
                          .filter(part => part !== "").join(" · ")
                    color: Theme.secondaryText
                    font.pixelSize: Theme.body
                    wrapMode: Text.Wrap
                }
            }
            Row {
                Layout.alignment: Qt.AlignTop
                spacing: 6
                SymbolImage {
                    symbol: "checkmark.circle.fill"
                    color: Theme.green
                    size: Theme.headline + 3
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    textFormat: Text.PlainText
                    text: "OFFLINE-VALMIS"
                    color: Theme.green
                    font.pixelSize: Theme.headline
                    font.bold: true
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }

        // Live control
        TitledBox {
            objectName: "authorityCard"
            Layout.fillWidth: true
            title: "LIVE-OHJAUS"
            RowLayout {
                width: parent.width
                spacing: 32
                AuthorityColumn {
                    Layout.alignment: Qt.AlignTop
                    title: "Kappalevalinta"
                    summary: page.authoritySummary(page.liveState.songSelection)
                    external: page.liveState.songSelection.mode === "external"
                }
                AuthorityColumn {
                    Layout.alignment: Qt.AlignTop
                    title: "Transport"
                    summary: page.authoritySummary(page.liveState.transport)
                    external: page.liveState.transport.mode === "external"
                }
                ColumnLayout {
                    objectName: "stateColumn"
                    Layout.alignment: Qt.AlignTop
                    spacing: 5
                    Text {
                        textFormat: Text.PlainText
                        text: "TILA"
                        color: Theme.secondaryText
                        font.pixelSize: Theme.caption
                        font.bold: true
                    }
                    Text {
                        textFormat: Text.PlainText
                        text: page.liveState.transportState.toUpperCase()
                        color: Theme.primaryText
                        font.pixelSize: Theme.title3
                        font.bold: true
                    }
                    Text {
                        textFormat: Text.PlainText
                        text: "Revisio " + page.liveState.revision
                        color: Theme.secondaryText
                        font.pixelSize: Theme.caption
                    }
                    TextEdit {
                        visible: page.liveState.sourceDeviceID !== ""
                        text: "Master-laite: " + page.liveState.sourceDeviceID
                        readOnly: true
                        selectByMouse: true
                        color: Theme.primaryText
                        selectionColor: Theme.accent
                        font.pixelSize: Theme.caption
                        font.family: Theme.monospaced
                    }
                    Text {
                        id: leaseLine
                        textFormat: Text.PlainText
                        objectName: "leaseLine"
                        readonly property var leaseEnd: page.liveState.leaseExpiresAt
                        // The moment the colour was last decided: at each new state, and again when
                        // the lease ends, so a lease that runs out while nothing else changes turns
                        // orange all the same.
                        property double decidedAt: Date.now()
                        readonly property bool running: visible && leaseEnd.getTime() > decidedAt
                        onLeaseEndChanged: decidedAt = Date.now()
                        visible: page.liveState.sourceDeviceID !== "" && leaseEnd !== null && leaseEnd !== undefined
                        text: visible ? "Ohjausleasen loppu " + leaseEnd.toLocaleTimeString(Qt.locale(), Locale.ShortFormat) : ""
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
                Item { Layout.fillWidth: true }
            }
        }

        // LAN link
        TitledBox {
            objectName: "localAgentCard"
            Layout.fillWidth: true
            title: page.agentStatus.kind === "ready" ? "BRAVIK CLOUD SERVER · VALMIS" : "BRAVIK CLOUD SERVER"

            Loader {
                width: parent.width
                sourceComponent: {
                    switch (page.agentStatus.kind) {
                    case "ready": return agentReadyForm
                    case "starting": return agentStartingForm
                    default: return agentStartForm
                    }
                }
            }
        }

        // Mixing Station
        TitledBox {
            objectName: "mixingStationCard"
            Layout.fillWidth: true
            title: "MIXING STATION · PAIKALLINEN YHTEYS"
            RowLayout {
                width: parent.width
                spacing: 16
                SymbolImage {
                    Layout.alignment: Qt.AlignTop
                    symbol: page.snapshotLook.symbol
                    color: page.snapshotLook.color
                    size: Theme.title2 + 6
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    spacing: 5
                    Text {
                        textFormat: Text.PlainText
                        text: page.snapshotLook.label
                        color: page.snapshotLook.color
                        font.pixelSize: Theme.caption
                        font.bold: true
                    }
                    Text {
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        text: page.snapshot.detail
                        color: Theme.primaryText
                        font.pixelSize: Theme.subheadline
                        font.weight: Font.DemiBold
                        wrapMode: Text.Wrap
                    }
                    Text {
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        visible: page.snapshot.state === "connected"
                        text: page.snapshot.endpointLabel
                        color: Theme.secondaryText
                        font.pixelSize: Theme.caption
                        font.family: Theme.monospaced
                        wrapMode: Text.Wrap
                    }
                    Text {
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        visible: page.snapshot.state === "connected"
                        text: "Lukutila on yhdistetty. Kirjoitusreittiä ei ole vielä paritettu: VORNE ei lähetä tempo-, cue-, scene-, PEQ- tai kanavakomentoa ennen erikseen hyväksyttyä kartoitusta."
                        color: Theme.secondaryText
                        font.pixelSize: Theme.caption
                        wrapMode: Text.Wrap
                    }
                }
                Item { Layout.minimumWidth: 12 }
                PlainButton {
                    objectName: "checkNowButton"
                    Layout.alignment: Qt.AlignTop
                    text: "Tarkista nyt"
                    enabled: page.snapshot.state !== "checking"
                    onClicked: page.app.refreshMixingStation()
                }
            }
        }

        // Adapter tiles
        TitledBox {
            objectName: "integrations"
            Layout.fillWidth: true
            title: "LÄHIVERKON ADAPTERIT"
            RowLayout {
                width: parent.width
                spacing: 12
                Repeater {
                    model: page.tiles
                    delegate: Card {
                        id: tile
                        objectName: "tile_" + modelData.key
                        required property var modelData
                        readonly property var status: page.displayedIntegration(modelData.key)
                        readonly property bool connected: status.state === "connected"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        Layout.alignment: Qt.AlignTop
                        Layout.preferredHeight: implicitHeight
                        radius: 8
                        ColumnLayout {
                            width: parent.width
                            spacing: 7
                            Text {
                                textFormat: Text.PlainText
                                Layout.fillWidth: true
                                text: tile.modelData.name
                                color: Theme.primaryText
                                font.pixelSize: Theme.headline
                                font.bold: true
                                wrapMode: Text.Wrap
                            }
                            Text {
                                textFormat: Text.PlainText
                                Layout.fillWidth: true
                                text: !tile.connected ? "EI YHDISTETTY"
                                      : (tile.modelData.key === "mixingStation" ? "YHDISTETTY · LUKUTILA" : "YHDISTETTY")
                                color: tile.connected ? Theme.green : Theme.secondaryText
                                font.pixelSize: Theme.caption
                                font.bold: true
                                wrapMode: Text.Wrap
                            }
                            Text {
                                textFormat: Text.PlainText
                                Layout.fillWidth: true
                                text: tile.status.detail
                                color: Theme.secondaryText
                                font.pixelSize: Theme.caption
                                wrapMode: Text.Wrap
                                maximumLineCount: 2
                                elide: Text.ElideRight
                            }
                        }
                    }
                }
            }
        }

        // Rundown
        ColumnLayout {
            objectName: "rundown"
            Layout.fillWidth: true
            spacing: 12
            Text {
                textFormat: Text.PlainText
                text: "SETTILISTAT"
                color: Theme.primaryText
                font.pixelSize: Theme.headline
                font.bold: true
            }
            ContentUnavailableView {
                objectName: "noSetlistView"
                visible: page.bundle.setlists.length === 0
                Layout.fillWidth: true
                Layout.preferredHeight: visible ? 190 : 0
                title: "Ei settilistaa"
                symbol: "music.note.list"
                description: "BRAVIK Cloudissa tälle keikalle ei ole vielä settilistaa."
            }
            Repeater {
                model: page.bundle.setlists
                delegate: Card {
                    id: setlistCard
                    objectName: "setlistCard"
                    required property var modelData
                    Layout.fillWidth: true
                    Layout.preferredHeight: implicitHeight
                    padding: 16
                    fill: 0.035
                    ColumnLayout {
                        width: parent.width
                        spacing: 8
                        RowLayout {
                            Layout.fillWidth: true
                            Text {
                                textFormat: Text.PlainText
                                Layout.fillWidth: true
                                text: setlistCard.modelData.title !== "" ? setlistCard.modelData.title : "Nimetön settilista"
                                color: Theme.primaryText
                                font.pixelSize: Theme.title3
                                font.weight: Font.DemiBold
                                elide: Text.ElideRight
                            }
                            Text {
                                textFormat: Text.PlainText
                                text: setlistCard.modelData.songs.length + " kappaletta"
                                color: Theme.secondaryText
                                font.pixelSize: Theme.body
                            }
                        }
                        Repeater {
                            model: setlistCard.modelData.songs
                            delegate: ColumnLayout {
                                id: songRow
                                objectName: "songRow"
                                required property var modelData
                                required property int index
                                Layout.fillWidth: true
                                spacing: 0
                                RowLayout {
                                    Layout.fillWidth: true
                                    Layout.topMargin: 7
                                    Layout.bottomMargin: 7
                                    spacing: 16
                                    Text {
                                        textFormat: Text.PlainText
                                        Layout.alignment: Qt.AlignVCenter
                                        Layout.minimumWidth: 22
                                        objectName: "songNumber"
                                        font.family: Theme.tabularDigits
                                        text: String(songRow.index + 1)
                                        color: Theme.secondaryText
                                        font.pixelSize: Theme.body
                                    }
                                    ColumnLayout {
                                        Layout.fillWidth: true
                                        spacing: 2
                                        Text {
                                            textFormat: Text.PlainText
                                            Layout.fillWidth: true
                                            text: songRow.modelData.title !== "" ? songRow.modelData.title : "Ei kappalenimeä"
                                            color: Theme.primaryText
                                            font.pixelSize: Theme.body
                                            elide: Text.ElideRight
                                        }
                                        Text {
                                            textFormat: Text.PlainText
                                            Layout.fillWidth: true
                                            visible: songRow.modelData.subtitle !== ""
                                            text: songRow.modelData.subtitle
                                            color: Theme.secondaryText
                                            font.pixelSize: Theme.caption
                                            elide: Text.ElideRight
                                        }
                                    }
                                    Text {
                                        textFormat: Text.PlainText
                                        objectName: "songDuration"
                                        font.family: Theme.tabularDigits
                                        text: songRow.modelData.duration
                                        color: Theme.secondaryText
                                        font.pixelSize: Theme.body
                                    }
                                }
                                Rectangle {
                                    Layout.fillWidth: true
                                    Layout.preferredHeight: 1
                                    color: Theme.separator
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    }

    Component {
        id: agentReadyForm
        RowLayout {
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 5
                Text {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: "BRAVIK Gignet · Bonjour: _bravik-show._tcp · portti " + page.agentStatus.port
                    color: Theme.primaryText
                    font.pixelSize: Theme.subheadline
                    font.weight: Font.DemiBold
                    wrapMode: Text.Wrap
                }
                Text {
                    textFormat: Text.PlainText
                    objectName: "agentHTTPStatus"
                    readonly property var line: page.agentHTTPStatus()
                    Layout.fillWidth: true
                    text: line.text
                    color: line.color
                    font.pixelSize: Theme.caption
                    font.family: line.mono ? Theme.monospaced : Qt.application.font.family
                    wrapMode: Text.Wrap
                }
                TextEdit {
                    Layout.fillWidth: true
                    text: "Parituskoodi: " + page.app.localPairingToken
                    readOnly: true
                    selectByMouse: true
                    color: Theme.primaryText
                    selectionColor: Theme.accent
                    font.pixelSize: Theme.caption
                    font.family: Theme.monospaced
                    wrapMode: TextEdit.Wrap
                }
                Text {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: "BRAVIK Gignet yhdistää TOLVn ja VASKn paritetussa keikkaverkossa. Paikallinen HTTP-rajapinta palvelee tämän Macin selain- ja mikseriyhteyksiä; Mixing Station on vaihtoehtoinen mikserireitti."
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
                    onClicked: page.app.rotateGignetPairingToken()
                }
                PlainButton {
                    objectName: "agentStopButton"
                    Layout.alignment: Qt.AlignRight
                    text: "Pysäytä"
                    destructive: true
                    onClicked: page.app.stopLocalAgent()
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
            Text {
                textFormat: Text.PlainText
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
            Text {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: "Käynnistä yksi Macin lähiverkkoyhteys TOLVn, VASKn ja ORMIn adaptereille. Mikseri voidaan liittää suoraan X32:een tai vaihtoehtoisesti Mixing Stationin kautta."
                color: Theme.secondaryText
                font.pixelSize: Theme.body
                wrapMode: Text.Wrap
            }
            ProminentButton {
                objectName: "agentStartButton"
                text: "Käynnistä"
                onClicked: page.app.startLocalAgent()
            }
        }
    }
}
