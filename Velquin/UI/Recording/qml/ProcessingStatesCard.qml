import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "qrc:/Velquin/Panel"

// Where a recording is on its way from audio to summary: three stages with their bars, what happens
// now, and the time spent and left. Redrawn every half second and on every progress report.
Rectangle {
    id: root
    required property QtObject viewModel
    property var figures: ({})
    readonly property var labels: [qsTr("Recorded"), qsTr("Transcribing"), qsTr("Summarizing")]
    readonly property var symbols: ["checkmark", "waveform", "doc.text"]

    function refresh() {
        if (!viewModel.hasRecording || viewModel.stage < 0) return
        figures = viewModel.processingCard.snapshot(viewModel.stage, viewModel.hasEndDate ? viewModel.durationSeconds : -1,
            viewModel.transcriptCharacterCount, viewModel.isCloudProcessing, viewModel.processingStartedAt,
            viewModel.recordingID, viewModel.isWaiting)
    }
    Component.onCompleted: refresh()
    Timer { interval: 500; repeat: true; running: root.visible; onTriggered: root.refresh() }
    Connections { target: root.viewModel; function onDerivedChanged() { root.refresh() } function onRecordingChanged() { root.refresh() } }
    Connections { target: root.viewModel.transcriptionProgressTracker; function onChanged() { root.refresh() } }

    implicitHeight: column.implicitHeight + 40
    radius: 8
    color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.03)
    border.color: Qt.rgba(palette.mid.r, palette.mid.g, palette.mid.b, 0.3); border.width: 0.5
    Accessible.role: Accessible.Grouping
    Accessible.name: qsTr("Processing progress")

    ColumnLayout {
        id: column
        anchors.fill: parent; anchors.margins: 20
        spacing: 20
        Text { text: qsTr("Velquin In Progress"); font.pixelSize: 14; font.weight: Font.DemiBold; color: palette.windowText; Layout.fillWidth: true }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: stages.implicitHeight + 32
            radius: 8
            color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.02)
            border.color: Qt.rgba(palette.mid.r, palette.mid.g, palette.mid.b, 0.2); border.width: 0.5
            RowLayout {
                id: stages
                anchors.fill: parent; anchors.margins: 16
                spacing: 14
                Repeater {
                    model: 3
                    ColumnLayout {
                        id: stage
                        required property int index
                        readonly property string state: root.figures.states ? root.figures.states[index] : "pending"
                        readonly property real progress: root.figures.progress ? root.figures.progress[index] : 0
                        Layout.fillWidth: true; Layout.preferredWidth: 1
                        spacing: 10
                        Accessible.name: root.labels[index] + ", " + stage.state
                        Rectangle {
                            Layout.alignment: Qt.AlignHCenter
                            width: 30; height: 30; radius: 15
                            color: stage.state === "completed" ? Qt.rgba(0.2, 0.7, 0.3, 0.12)
                                 : Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, stage.state === "current" ? 0.06 : 0.03)
                            border.color: stage.state === "completed" ? Qt.rgba(0.2, 0.7, 0.3, 0.3) : Qt.rgba(palette.mid.r, palette.mid.g, palette.mid.b, stage.state === "current" ? 0.4 : 0.2)
                            border.width: 0.5
                            property real pulse: 0.3
                            opacity: stage.state === "current" ? pulse : 1
                            SequentialAnimation on pulse {
                                running: stage.state === "current"; loops: Animation.Infinite
                                NumberAnimation { from: 0.3; to: 1; duration: 1200; easing.type: Easing.InOutQuad }
                                NumberAnimation { from: 1; to: 0.3; duration: 1200; easing.type: Easing.InOutQuad }
                            }
                            SymbolIcon {
                                anchors.centerIn: parent
                                name: root.symbols[stage.index]
                                size: 14
                                color: stage.state === "completed" ? "#2e9e4a" : stage.state === "current" ? palette.windowText : palette.placeholderText
                            }
                        }
                        Text {
                            Layout.fillWidth: true; horizontalAlignment: Text.AlignHCenter
                            text: root.labels[stage.index]; font.pixelSize: 11; font.weight: Font.Medium
                            color: stage.state === "pending" ? palette.placeholderText : palette.windowText
                        }
                        Item {
                            Layout.fillWidth: true; implicitHeight: 4
                            Rectangle {
                                anchors.fill: parent; radius: 2
                                color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.06)
                                border.color: Qt.rgba(palette.mid.r, palette.mid.g, palette.mid.b, 0.2); border.width: 0.5
                            }
                            Rectangle {
                                objectName: "stageBar" + stage.index
                                visible: stage.state !== "pending"
                                height: 4; radius: 2
                                width: stage.state === "completed" ? parent.width : Math.max(stage.progress * parent.width, 8)
                                color: Qt.rgba(0.2, 0.7, 0.3, stage.state === "completed" ? 0.4 : 0.6)
                                Behavior on width { NumberAnimation { duration: 400; easing.type: Easing.OutQuad } }
                            }
                        }
                    }
                }
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 6
            Text { text: qsTr("What is happening now?"); font.pixelSize: 11; font.weight: Font.Medium; color: palette.placeholderText }
            Text { objectName: "headline"; text: root.figures.headline || ""; font.pixelSize: 13; font.weight: Font.DemiBold; color: palette.windowText }
            Text { objectName: "detail"; text: root.figures.detail || ""; textFormat: Text.PlainText; font.pixelSize: 11; color: palette.placeholderText; wrapMode: Text.Wrap; Layout.fillWidth: true }
            RowLayout {
                visible: root.figures.showTiming === true
                Layout.topMargin: 2
                spacing: 6
                Text { objectName: "elapsed"; text: root.figures.elapsedText || ""; font.pixelSize: 11; font.weight: Font.Medium; color: palette.placeholderText }
                Text { text: "\u00B7"; color: palette.mid }
                Text { objectName: "remaining"; text: root.figures.remainingText || ""; font.pixelSize: 11; color: palette.placeholderText }
            }
        }
    }
}
