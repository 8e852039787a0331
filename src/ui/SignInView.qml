import QtQuick
import Vorne
import QtQuick.Controls
import QtQuick.Layouts

// The page shown while signed out: the cloud sign-in form, the Mixing Station state on this
// machine, the launcher of the local server and the model's notice.
FocusScope {
    id: page
    objectName: "signInView"
    required property VORNEBridge app

    readonly property var snapshot: app.mixingStation
    readonly property var snapshotLook: Theme.mixingStationLook(snapshot.state)
    readonly property bool serverReady: app.bravikCloudAgentStatus.kind === "ready"

    // A hidden control keeps the keyboard focus, where no key reaches it: the one of the two
    // launcher buttons that hides hands the focus to the other, unless it has moved on meanwhile.
    function handFocus(from, to) {
        if (from.activeFocus && !from.visible && to.visible) to.forceActiveFocus(Qt.TabFocusReason)
    }

    // The page keeps its width and scrolls only when the window is too low for it.
    Flickable {
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 88)
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: 520 - 88
            x: (parent.width - width) / 2
            y: Math.max(44, (parent.height - implicitHeight) / 2)
            spacing: 22

            PlainText {
                Layout.fillWidth: true
                objectName: "signInTitle"
                text: "BRAVIK Cloud Server"
                wrapMode: Text.Wrap
                color: Theme.primaryText
                font.pixelSize: 48
                font.weight: Font.ExtraBold
            }
            PlainText {
                Layout.fillWidth: true
                text: "Paikallinen keikka- ja laiteagentti Linuxille"
                color: Theme.primaryText
                font.pixelSize: Theme.title2
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
            }
            PlainText {
                Layout.fillWidth: true
                text: "Käynnistä yhteinen paikallinen palvelin TOLV:n, VASK:n, ORMI:n ja mikseriyhteyksien käyttöön. VORNE-showt synkronoidaan tarvittaessa BRAVIK Cloudista ennen lähtöä."
                color: Theme.secondaryText
                font.pixelSize: Theme.body
                wrapMode: Text.Wrap
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 12
                // Neither field submits: Return only ends the edit.
                TextField {
                    objectName: "usernameField"
                    Layout.fillWidth: true
                    // The page is there to sign in: typing starts in the user name.
                    focus: true
                    Accessible.name: placeholderText
                    placeholderText: "Sähköposti tai käyttäjänimi"
                    text: page.app.username
                    onTextEdited: page.app.username = text
                }
                TextField {
                    objectName: "passwordField"
                    Layout.fillWidth: true
                    Accessible.name: placeholderText
                    placeholderText: "Salasana"
                    echoMode: TextInput.Password
                    Accessible.passwordEdit: true
                    // Qt 6.4 keeps a password field's name from screen readers; the bus guard gives
                    // them this description as its name.
                    Accessible.description: placeholderText
                    text: page.app.password
                    onTextEdited: page.app.password = text
                }
                ProminentButton {
                    objectName: "signInButton"
                    Layout.alignment: Qt.AlignHCenter
                    text: page.app.isWorking ? "Kirjaudutaan…" : "Kirjaudu BRAVIK Cloudiin"
                    enabled: !page.app.isWorking
                    onClicked: page.app.signIn()
                }
                // A refused sign-in stays on this page; the packages already on the computer stay one
                // click away.
                PlainButton {
                    objectName: "offlineButton"
                    Layout.alignment: Qt.AlignHCenter
                    visible: page.app.cachedBundles.length > 0
                    text: "Offline-tila"
                    onClicked: page.app.useOfflineMode()
                }
                // The session is stored in the keyring, which may first have to be unlocked.
                PlainText {
                    objectName: "keyringHint"
                    Layout.alignment: Qt.AlignHCenter
                    visible: page.app.waitingForKeyring
                    text: "Odotetaan avainnipun avaamista…"
                    color: Theme.secondaryText
                    font.pixelSize: Theme.footnote
                }
            }

            // Mixing Station status card
            Card {
                objectName: "mixingStationStatus"
                Layout.fillWidth: true
                RowLayout {
                    width: parent.width
                    spacing: 10
                    SymbolImage {
                        Layout.alignment: Qt.AlignTop
                        symbol: page.snapshotLook.symbol
                        color: page.snapshotLook.color
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignTop
                        spacing: 3
                        PlainText {
                            Layout.fillWidth: true
                            text: "MIXING STATION · " + page.snapshotLook.label
                            color: Theme.primaryText
                            font.pixelSize: Theme.caption
                            font.bold: true
                            wrapMode: Text.Wrap
                        }
                        PlainText {
                            Layout.fillWidth: true
                            text: page.snapshot.detail
                            color: Theme.secondaryText
                            font.pixelSize: Theme.caption
                            wrapMode: Text.Wrap
                        }
                        PlainText {
                            Layout.fillWidth: true
                            visible: page.snapshot.state === "connected"
                            text: page.snapshot.endpointLabel
                            color: Theme.secondaryText
                            font.pixelSize: Theme.caption2
                            font.family: Theme.monospaced
                            wrapMode: Text.Wrap
                        }
                    }
                }
            }

            // Local server launcher card
            Card {
                objectName: "agentLauncher"
                Layout.fillWidth: true
                RowLayout {
                    width: parent.width
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 3
                        PlainText {
                            Layout.fillWidth: true
                            text: page.serverReady ? "BRAVIK CLOUD SERVER · VALMIS" : "BRAVIK CLOUD SERVER"
                            color: Theme.primaryText
                            font.pixelSize: Theme.caption
                            font.bold: true
                            wrapMode: Text.Wrap
                        }
                        PlainText {
                            Layout.fillWidth: true
                            text: page.serverReady ? "Paikallinen API: http://localhost:8788"
                                                   : "Käynnistä paikallinen API ja keikkaverkon palvelut ilman kirjautumista."
                            color: Theme.secondaryText
                            font.pixelSize: Theme.caption
                            wrapMode: Text.Wrap
                        }
                        FailureText {
                            objectName: "serverFailure"
                            Layout.fillWidth: true
                            text: page.app.bravikCloudAgentStatus.kind === "failed"
                                  ? "BRAVIK Cloud Server ei käynnistynyt. " + page.app.bravikCloudAgentStatus.text : ""
                        }
                    }
                    // The one of the two that hides under the keyboard focus hands it to the other.
                    PlainButton {
                        id: stopLauncher
                        objectName: "launcherButton"
                        visible: page.serverReady
                        text: "Pysäytä"
                        onClicked: page.app.stopLocalAgent()
                        onVisibleChanged: if (!visible && activeFocus) Qt.callLater(page.handFocus, stopLauncher, startLauncher)
                    }
                    ProminentButton {
                        id: startLauncher
                        objectName: "launcherButton"
                        visible: !page.serverReady
                        text: "Käynnistä"
                        onClicked: page.app.startLocalAgent()
                        onVisibleChanged: if (!visible && activeFocus) Qt.callLater(page.handFocus, startLauncher, stopLauncher)
                    }
                }
            }

            PlainText {
                objectName: "noticeLine"
                Accessible.role: Accessible.AlertMessage
                Layout.fillWidth: true
                text: page.app.notice
                color: Theme.orange
                font.pixelSize: Theme.footnote
                wrapMode: Text.Wrap
            }
        }
    }
}
