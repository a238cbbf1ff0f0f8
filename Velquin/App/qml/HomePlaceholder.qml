import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velquin 1.0

// Until the home screen arrives: shows that Velquin runs, and starts or stops a recording.
ColumnLayout {
    id: home
    required property QtObject recording
    required property QtObject panel
    required property QtObject router
    required property QtObject updater
    spacing: 12

    Label {
        text: qsTr("Velquin")
        font: PanelStyle.titleFont
        color: PanelStyle.primaryText
        Accessible.role: Accessible.Heading
    }
    Label {
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        color: PanelStyle.secondaryText
        text: home.recording.isRecording
            ? qsTr("Recording — %1").arg(Qt.formatTime(new Date(0, 0, 0, 0, 0, home.recording.duration), "m:ss"))
            : qsTr("Velquin is running. Start a recording here or from the overlay.")
    }
    Label {
        visible: home.recording.errorMessage.length > 0
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        color: "#c62828"
        text: home.recording.errorMessage
    }
    // A newer version: its page opens in the browser (nothing is downloaded here).
    RowLayout {
        visible: home.updater && home.updater.availableVersion.length > 0
        spacing: 8
        Label {
            color: PanelStyle.primaryText
            text: home.updater ? qsTr("Velquin %1 is available.").arg(home.updater.availableVersion) : ""
        }
        Button {
            id: updateButton
            objectName: "openUpdatePage"
            text: qsTr("Open Download Page")
            Accessible.name: text
            onClicked: home.updater.openAvailablePage()
        }
    }
    RowLayout {
        spacing: 8
        Button {
            id: recordButton
            objectName: "recordButton"
            focus: true
            text: home.recording.isRecording ? qsTr("Stop Recording") : qsTr("Start Recording")
            Accessible.name: text
            onClicked: home.recording.isRecording ? home.recording.requestStop() : home.recording.requestStart()
        }
        Button {
            id: quitButton
            objectName: "quitButton"
            text: qsTr("Quit Velquin")
            Accessible.name: text
            onClicked: home.panel.requestQuit()
        }
    }
    Item { Layout.fillHeight: true }
}
