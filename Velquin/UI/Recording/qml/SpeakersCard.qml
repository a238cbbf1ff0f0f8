import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velquin.Recording 1.0
import "qrc:/Velquin/Panel"

// The speakers of a recording: a sample of each voice, and naming (which teaches the voice).
Rectangle {
    id: root
    required property var speakers // the view model's speakerRows
    property url audioURL // empty when there is no file to play from
    property var knownNames: []
    property bool isSummarizing: false
    property bool needsResummarize: false
    property QtObject formatter // the view model: speakerStatsLine
    signal named(int clusterID, string name)
    signal done()

    property int editingClusterID: -1
    property string draft: ""
    readonly property int namedCount: speakers.filter(function (s) { return s.hasName }).length

    implicitHeight: column.implicitHeight + 20
    radius: 8
    color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.03)
    border.color: Qt.rgba(palette.mid.r, palette.mid.g, palette.mid.b, 0.5); border.width: 0.5
    Accessible.role: Accessible.Grouping
    Accessible.name: qsTr("Speakers")

    SpeakerSamplePlayer { id: samplePlayer }
    Component.onDestruction: samplePlayer.stop()
    onVisibleChanged: if (!visible) samplePlayer.stop()

    function beginEditing(row) { draft = row.hasName ? row.name : ""; editingClusterID = row.clusterID }
    function commitName(row) {
        var trimmed = draft.trim()
        if (trimmed === "") return
        editingClusterID = -1
        root.named(row.clusterID, trimmed)
    }
    function clearName(row) { editingClusterID = -1; root.named(row.clusterID, "") }

    ColumnLayout {
        id: column
        anchors.fill: parent; anchors.margins: 10
        spacing: 8
        RowLayout {
            spacing: 5
            Text { text: qsTr("Speakers"); font.pixelSize: 10; font.weight: Font.Medium; color: palette.placeholderText }
            Item { Layout.fillWidth: true; Layout.minimumWidth: 6 }
            Button {
                id: doneButton
                objectName: "speakersDone"
                flat: true
                text: root.needsResummarize ? (root.isSummarizing ? qsTr("Done, redo summary") : qsTr("Done, re-summarize")) : qsTr("Done")
                font.pixelSize: 10
                Accessible.name: text
                ToolTip.visible: hovered; ToolTip.delay: 500
                ToolTip.text: root.needsResummarize ? (root.isSummarizing ? qsTr("Restart the summary so it uses these names") : qsTr("Close and re-summarize with these names")) : qsTr("Close this panel")
                contentItem: Row {
                    spacing: 4
                    SymbolIcon { name: "checkmark"; size: 10; color: root.needsResummarize ? palette.highlight : palette.placeholderText; anchors.verticalCenter: parent.verticalCenter }
                    Text { text: doneButton.text; font: doneButton.font; color: root.needsResummarize ? palette.highlight : palette.placeholderText; anchors.verticalCenter: parent.verticalCenter }
                }
                onClicked: root.done()
            }
        }
        Text {
            visible: root.namedCount < root.speakers.length
            text: qsTr("Name them once and they're recognized in later meetings.")
            font.pixelSize: 9; color: palette.placeholderText; wrapMode: Text.Wrap; Layout.fillWidth: true
        }
        Repeater {
            model: root.speakers
            Rectangle {
                id: speakerRow
                required property var modelData
                readonly property bool editing: root.editingClusterID === modelData.clusterID
                readonly property bool canPlay: root.audioURL.toString() !== "" && modelData.hasSample
                Layout.fillWidth: true
                implicitHeight: rowColumn.implicitHeight + 12
                radius: 6
                color: editing ? Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.04) : "transparent"
                ColumnLayout {
                    id: rowColumn
                    anchors.fill: parent; anchors.leftMargin: 8; anchors.rightMargin: 8; anchors.topMargin: 6; anchors.bottomMargin: 6
                    spacing: 6
                    RowLayout {
                        spacing: 8
                        IconButton {
                            objectName: "playSample" + speakerRow.modelData.clusterID
                            symbol: samplePlayer.playingClusterID === speakerRow.modelData.clusterID ? "stop.fill" : "play.fill"
                            symbolSize: 9
                            symbolColor: speakerRow.canPlay ? palette.windowText : palette.placeholderText
                            enabled: speakerRow.canPlay
                            help: speakerRow.canPlay ? qsTr("Play this speaker's longest turn") : qsTr("No sample available")
                            Accessible.name: qsTr("Play %1").arg(speakerRow.modelData.displayName)
                            onClicked: samplePlayer.play(speakerRow.modelData.clusterID, root.audioURL,
                                speakerRow.modelData.sampleStart, speakerRow.modelData.sampleEnd)
                        }
                        ColumnLayout {
                            spacing: 1
                            Layout.fillWidth: true
                            Text {
                                text: speakerRow.modelData.displayName; textFormat: Text.PlainText
                                font.pixelSize: 12; font.weight: speakerRow.modelData.hasName ? Font.Medium : Font.Normal
                                color: speakerRow.modelData.hasName ? palette.windowText : palette.placeholderText
                                elide: Text.ElideRight; Layout.fillWidth: true
                            }
                            Text {
                                text: root.formatter ? root.formatter.speakerStatsLine(speakerRow.modelData) : ""; textFormat: Text.PlainText
                                font.pixelSize: 9; color: palette.placeholderText
                            }
                        }
                        Button {
                            objectName: "nameButton" + speakerRow.modelData.clusterID
                            visible: !speakerRow.editing
                            flat: true
                            text: speakerRow.modelData.hasName ? qsTr("Edit") : qsTr("Name\u2026")
                            font.pixelSize: 10
                            Accessible.name: speakerRow.modelData.hasName ? qsTr("Edit the name of %1").arg(speakerRow.modelData.displayName)
                                                                         : qsTr("Name %1").arg(speakerRow.modelData.displayName)
                            ToolTip.visible: hovered; ToolTip.delay: 500
                            ToolTip.text: speakerRow.modelData.hasName ? qsTr("Change or clear this name") : qsTr("Identify this speaker")
                            onClicked: root.beginEditing(speakerRow.modelData)
                        }
                    }
                    ColumnLayout {
                        visible: speakerRow.editing
                        spacing: 6
                        RowLayout {
                            spacing: 6
                            TextField {
                                id: nameField
                                objectName: "nameField" + speakerRow.modelData.clusterID
                                placeholderText: qsTr("Name")
                                Accessible.name: qsTr("Name of %1").arg(speakerRow.modelData.fallbackLabel)
                                font.pixelSize: 11
                                Layout.preferredWidth: 130
                                text: root.draft
                                onTextEdited: root.draft = text
                                onVisibleChanged: if (visible) forceActiveFocus()
                                Keys.onReturnPressed: root.commitName(speakerRow.modelData)
                                Keys.onEnterPressed: root.commitName(speakerRow.modelData)
                                Keys.onEscapePressed: function (event) { root.editingClusterID = -1; event.accepted = true }
                            }
                            ComboBox {
                                visible: root.knownNames.length > 0
                                model: root.knownNames
                                contentItem: Item {
                                    SymbolIcon { anchors.centerIn: parent; name: "avatar-default"; size: 12; color: palette.windowText }
                                }
                                Accessible.name: qsTr("Pick a known speaker")
                                ToolTip.visible: hovered; ToolTip.delay: 500; ToolTip.text: qsTr("Pick a known speaker")
                                implicitWidth: 48
                                onActivated: function (index) { root.draft = root.knownNames[index] }
                            }
                            Button {
                                objectName: "saveName"
                                text: qsTr("Save"); font.pixelSize: 11
                                Accessible.name: text
                                enabled: root.draft.trim() !== ""
                                onClicked: root.commitName(speakerRow.modelData)
                            }
                            Button {
                                visible: speakerRow.modelData.hasName
                                text: qsTr("Clear"); font.pixelSize: 11
                                Accessible.name: text
                                ToolTip.visible: hovered; ToolTip.delay: 500; ToolTip.text: qsTr("Forget this name and the voice sample taken from it")
                                onClicked: root.clearName(speakerRow.modelData)
                            }
                            Item { Layout.fillWidth: true }
                        }
                        Text {
                            text: qsTr("Applies to the transcript right away. The summary picks the names up when you press Done.")
                            font.pixelSize: 9; color: palette.placeholderText; wrapMode: Text.Wrap; Layout.fillWidth: true
                        }
                    }
                }
            }
        }
    }
}
