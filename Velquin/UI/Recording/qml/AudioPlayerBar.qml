import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "qrc:/Velquin/Panel"

// The player under a recording: back and forward 15 seconds, play or pause, a scrubber that moves
// the audio only when it is let go, and the time.
Rectangle {
    id: root
    required property url url
    required property QtObject controller
    property QtObject formatter // the view model: formatDuration, as the date line
    readonly property bool usable: !controller.hasError
    implicitHeight: row.implicitHeight + 12
    color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.02)

    // A refresh of the same recording hands the same file again: it is loaded once.
    property string loadedURL: ""
    function loadURL() {
        if (url.toString() === loadedURL) return
        loadedURL = url.toString()
        controller.load(url)
    }
    Component.onCompleted: loadURL()
    onUrlChanged: loadURL()

    function timeText(seconds) { return root.formatter ? root.formatter.formatDuration(seconds) : "" }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 12; anchors.rightMargin: 12; anchors.topMargin: 6; anchors.bottomMargin: 6
        spacing: 10
        IconButton {
            objectName: "backButton"
            symbol: "gobackward.15"; symbolSize: 14; help: qsTr("Back 15 seconds")
            enabled: root.usable
            onClicked: root.controller.skip(-15)
        }
        IconButton {
            objectName: "playButton"
            symbol: root.controller.isPlaying ? "pause.fill" : "play.fill"; symbolSize: 13
            symbolColor: palette.windowText
            help: root.controller.isPlaying ? qsTr("Pause") : qsTr("Play")
            enabled: root.usable
            background: Rectangle {
                radius: width / 2
                color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.06)
                border.color: palette.mid
                border.width: 0.5
                FocusRing {}
            }
            onClicked: root.controller.togglePlayPause()
        }
        IconButton {
            objectName: "forwardButton"
            symbol: "goforward.15"; symbolSize: 14; help: qsTr("Forward 15 seconds")
            enabled: root.usable
            onClicked: root.controller.skip(15)
        }
        Slider {
            id: scrubber
            objectName: "scrubber"
            Layout.fillWidth: true
            from: 0
            to: root.controller.duration > 0.01 ? root.controller.duration : 0.01
            enabled: root.usable && root.controller.duration > 0
            Accessible.name: qsTr("Position")
            // The audio moves once, when the drag ends; keys move it at once.
            Binding on value { when: !scrubber.pressed; value: root.controller.currentTime; restoreMode: Binding.RestoreNone }
            onPressedChanged: if (!pressed) root.controller.setPosition(value)
            onMoved: if (!pressed) root.controller.setPosition(value)
        }
        Text {
            objectName: "timeLabel"
            Layout.minimumWidth: root.controller.duration >= 3600 ? 108 : 78
            horizontalAlignment: Text.AlignRight
            font.pixelSize: 10
            color: palette.placeholderText
            text: root.usable ? root.timeText(scrubber.pressed ? scrubber.value : root.controller.currentTime)
                                + " / " + root.timeText(root.controller.duration)
                              : "0:00 / 0:00"
        }
    }
    Text {
        visible: root.controller.playbackError !== ""
        anchors.bottom: parent.top; anchors.left: parent.left; anchors.leftMargin: 12
        text: root.controller.playbackError; textFormat: Text.PlainText
        font.pixelSize: 10; color: "#d93a30"
    }
}
