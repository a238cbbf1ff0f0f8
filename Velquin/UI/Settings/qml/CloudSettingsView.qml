import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "qrc:/Velquin/Panel"

// The Cloud tab: cloud processing, the version and update checks.
Item {
    id: root
    required property QtObject cloudPreferences
    required property QtObject updaterManager
    property string version: Qt.application.version

    component Card: Rectangle {
        default property alias content: cardColumn.data
        property real spacing: 6
        Layout.fillWidth: true
        implicitHeight: cardColumn.implicitHeight + 24
        radius: 8
        color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.04)
        border.color: Qt.rgba(palette.mid.r, palette.mid.g, palette.mid.b, 0.3); border.width: 0.5
        ColumnLayout { id: cardColumn; anchors.left: parent.left; anchors.right: parent.right; anchors.top: parent.top; anchors.margins: 12; spacing: parent.spacing }
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: scroll.availableWidth - 32
            x: 16
            spacing: 16
            Item { Layout.preferredHeight: 0 }
            Card {
                RowLayout {
                    spacing: 8
                    SymbolIcon { name: "checkmark"; color: "#34c759"; size: 16 }
                    Text { text: qsTr("Velquin cloud"); color: palette.windowText; font.pixelSize: 13; font.weight: Font.DemiBold }
                }
                Text {
                    Layout.fillWidth: true; Layout.topMargin: 4
                    text: qsTr("Cloud mode sends meeting audio to a private server for fast transcription and summarization. Your audio leaves this computer only when this is enabled.")
                    color: palette.placeholderText; font.pixelSize: 11; wrapMode: Text.Wrap
                }
            }
            Card {
                SettingsSwitch {
                    objectName: "useCloudSwitch"
                    Layout.fillWidth: true
                    text: qsTr("Use cloud for processing")
                    font.pixelSize: 12
                    enabled: root.cloudPreferences.isAvailable
                    checked: root.cloudPreferences.useCloud
                    onToggled: { root.cloudPreferences.useCloud = checked; checked = Qt.binding(() => root.cloudPreferences.useCloud) }
                }
                Text {
                    objectName: "cloudCaption"
                    Layout.fillWidth: true
                    text: !root.cloudPreferences.isAvailable
                          ? qsTr("Off: no cloud server is set up for this installation, so recordings are processed on this computer with the model selected in Settings.")
                          : root.cloudPreferences.useCloud
                          ? qsTr("On: new recordings are processed by the cloud. Local Whisper and the on-device summarizer are bypassed.")
                          : qsTr("Off: recordings are processed locally with the model selected in Settings.")
                    color: palette.placeholderText; font.pixelSize: 10; wrapMode: Text.Wrap
                }
            }
            Card {
                spacing: 8
                RowLayout {
                    Layout.fillWidth: true
                    ColumnLayout {
                        spacing: 2
                        Text { text: qsTr("Updates"); color: palette.windowText; font.pixelSize: 12; font.weight: Font.DemiBold }
                        Text { objectName: "versionText"; text: "Velquin " + (root.version !== "" ? root.version : "?"); color: palette.placeholderText; font.pixelSize: 10 }
                    }
                    Item { Layout.fillWidth: true }
                    Button {
                        objectName: "checkNow"
                        text: root.updaterManager.isChecking ? qsTr("Checking\u2026") : qsTr("Check now")
                        enabled: !root.updaterManager.isChecking
                        Accessible.name: qsTr("Check now")
                        font.pixelSize: 11
                        onClicked: root.updaterManager.checkForUpdates()
                    }
                }
                Text {
                    objectName: "updateResult"
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: root.updaterManager.lastError !== "" ? qsTr("The update check failed: %1").arg(root.updaterManager.lastError)
                          : root.updaterManager.availableVersion !== "" ? qsTr("Velquin %1 is available.").arg(root.updaterManager.availableVersion) : ""
                    color: root.updaterManager.lastError !== "" ? "#ff3b30" : palette.windowText
                    font.pixelSize: 10; wrapMode: Text.Wrap; textFormat: Text.PlainText
                }
                SettingsSwitch {
                    objectName: "automaticUpdatesSwitch"
                    text: qsTr("Check for updates automatically")
                    checked: root.updaterManager.automaticallyChecks
                    onToggled: { root.updaterManager.automaticallyChecks = checked; checked = Qt.binding(() => root.updaterManager.automaticallyChecks) }
                }
            }
        }
    }
}
