import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "Focus.js" as Focus

// One recording in the list: status dot, title (or its inline rename field), meta line, people,
// the search excerpt, and on the right its topic and activity. Enter opens it; the context menu
// (right click, the Menu key or Shift+F10) holds the rest.
ItemDelegate {
    id: row
    required property var viewModel
    required property int index
    required property string recordingID
    required property string title
    required property string applicationName
    required property string meta
    required property string dotColor
    required property string activityIndicator
    required property bool isFailed
    required property bool hasTranscript
    required property bool hasSummary
    required property string snippet
    required property string people
    required property string topicID
    required property string topicName
    required property color topicColor
    property bool renaming: false
    // What the rename field holds, kept by the list's owner (it starts as the current name): a row
    // made again while its rename is under way (the list changed under it) takes it up.
    property string renameDraft: ""
    signal renameDraftEdited(string text)
    signal renameRequested()
    signal renameFinished()
    signal deleteRequested()
    signal topicCreationRequested()

    width: ListView.view ? ListView.view.width - 24 : 500
    x: 12
    padding: 0
    leftPadding: 8; rightPadding: 8; topPadding: 6; bottomPadding: 6
    Accessible.role: Accessible.ListItem
    Accessible.name: title + ", " + meta
    onClicked: if (!renaming) viewModel.openRecording(recordingID)
    Keys.onMenuPressed: menu.popup(row, 24, row.height / 2)
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier)) {
            menu.popup(row, 24, row.height / 2); event.accepted = true
        } else if (event.key === Qt.Key_F2) {
            row.renameRequested(); event.accepted = true
        } else if (event.key === Qt.Key_Delete) {
            row.deleteRequested(); event.accepted = true
        }
    }
    TapHandler { acceptedButtons: Qt.RightButton; onTapped: menu.popup() }
    HoverHandler { cursorShape: row.renaming ? Qt.ArrowCursor : Qt.PointingHandCursor }

    background: Rectangle {
        radius: 6
        color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b,
                       row.renaming ? 0.05 : (row.hovered || row.visualFocus ? 0.04 : 0.001))
        FocusRing { control: row; gap: 0 }
    }

    contentItem: RowLayout {
        spacing: 10
        Rectangle {
            width: 6; height: 6; radius: 3
            color: row.dotColor === "red" ? "#ff3b30" : row.dotColor === "green" ? "#34c759" : "#ff9500"
            Layout.alignment: Qt.AlignVCenter
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Layout.rightMargin: 6
            Text {
                visible: !row.renaming
                text: row.title; textFormat: Text.PlainText
                color: palette.windowText; font.pixelSize: 12
                elide: Text.ElideRight; Layout.fillWidth: true
            }
            TextField {
                id: renameField
                objectName: "renameField"
                visible: row.renaming
                Layout.fillWidth: true
                placeholderText: qsTr("Recording name")
                font.pixelSize: 12
                Accessible.name: qsTr("Recording name")
                onTextEdited: row.renameDraftEdited(text)
                Keys.onReturnPressed: { var draft = text; row.renameFinished(); row.viewModel.requestRename(row.recordingID, draft) }
                Keys.onEnterPressed: { var draft = text; row.renameFinished(); row.viewModel.requestRename(row.recordingID, draft) }
                Keys.onEscapePressed: { text = ""; row.renameFinished() }
            }
            Text { text: row.meta; textFormat: Text.PlainText; color: palette.placeholderText; font.pixelSize: 10; elide: Text.ElideRight; Layout.fillWidth: true }
            Text {
                visible: row.people !== ""
                text: row.people; textFormat: Text.PlainText
                color: Qt.rgba(palette.placeholderText.r, palette.placeholderText.g, palette.placeholderText.b, 0.8)
                font.pixelSize: 10; elide: Text.ElideRight; Layout.fillWidth: true
            }
            Text {
                objectName: "snippet"
                visible: row.snippet !== ""
                text: row.snippet; textFormat: Text.PlainText
                color: Qt.rgba(palette.placeholderText.r, palette.placeholderText.g, palette.placeholderText.b, 0.8)
                font.pixelSize: 10; wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight
                Layout.fillWidth: true
            }
        }
        TopicTag {
            objectName: "topicTag:" + row.recordingID
            recordingID: row.recordingID
            store: row.viewModel.topicStore
            topicID: row.topicID; topicName: row.topicName; topicColor: row.topicColor
            onCreateRequested: row.topicCreationRequested()
            Layout.alignment: Qt.AlignVCenter
        }
        Item {
            implicitWidth: 14; implicitHeight: 14
            Layout.alignment: Qt.AlignVCenter
            BusyIndicator { anchors.fill: parent; running: row.activityIndicator === "spinner"; visible: running; padding: 0 }
            SymbolIcon { anchors.centerIn: parent; visible: row.activityIndicator === "warning"; name: "exclamationmark.triangle.fill"; size: 10; color: "#ff9500" }
        }
    }

    function startRename() {
        renameField.text = row.renameDraft
        // Also from a menu, when the screen around does not have the keyboard: it must not send
        // it to its default control.
        Focus.giveFocus(renameField)
        if (renameField.text === row.applicationName)
            renameField.selectAll() // a fresh start: typing replaces the name
    }
    // The list hands the keyboard to its current row again when rows come or go around it: while
    // renaming, it belongs in the field.
    onActiveFocusChanged: if (activeFocus && renaming) renameField.forceActiveFocus()
    // Once the list has placed the row in the window.
    Component.onCompleted: if (renaming) Qt.callLater(function() { if (row.renaming) row.startRename() })
    onRenamingChanged: {
        if (renaming)
            startRename()
        else if (renameField.activeFocus)
            row.forceActiveFocus() // the keyboard stays on this row
    }

    AppMenu {
        id: menu
        MenuItem { text: qsTr("Open"); onTriggered: row.viewModel.openRecording(row.recordingID) }
        MenuItem { text: qsTr("Rename\u2026"); onTriggered: row.renameRequested() }
        MenuSeparator {}
        MenuItem {
            text: qsTr("Retry"); visible: row.isFailed; height: visible ? implicitHeight : 0
            onTriggered: row.viewModel.requestRetry(row.recordingID)
        }
        MenuItem {
            text: qsTr("Copy Transcript"); visible: row.hasTranscript; height: visible ? implicitHeight : 0
            onTriggered: row.viewModel.copyTranscript(row.recordingID)
        }
        MenuItem {
            text: qsTr("Copy Summary"); visible: row.hasSummary; height: visible ? implicitHeight : 0
            onTriggered: row.viewModel.copySummary(row.recordingID)
        }
        MenuSeparator {}
        MenuItem { text: qsTr("Delete"); onTriggered: row.deleteRequested() }
    }
}
