import QtQuick
import QtQuick.Controls.Basic

// A pill for a download or set-up action, with its progress as a green fill while it runs.
Button {
    id: control
    property bool isDownloading: false
    property real downloadProgress: 0
    property string idleIcon: "arrow.down.circle"
    property string busyIcon: "arrow.down.circle"
    property real iconOffset: isDownloading ? 3 : 0
    enabled: !isDownloading
    flat: true
    leftPadding: 10; rightPadding: 10; topPadding: 5; bottomPadding: 5
    Accessible.name: text
    Behavior on iconOffset { NumberAnimation { duration: 300 } }
    contentItem: Row {
        spacing: 4
        SymbolIcon {
            name: control.isDownloading ? control.busyIcon : control.idleIcon
            size: 10; color: palette.windowText
            anchors.verticalCenter: parent.verticalCenter
            anchors.verticalCenterOffset: control.isDownloading ? bob.offset : 0
            QtObject { id: bob; property real offset: 0 }
            SequentialAnimation {
                running: control.isDownloading; loops: Animation.Infinite
                NumberAnimation { target: bob; property: "offset"; from: 0; to: 3; duration: 600; easing.type: Easing.InOutQuad }
                NumberAnimation { target: bob; property: "offset"; from: 3; to: 0; duration: 600; easing.type: Easing.InOutQuad }
            }
        }
        Text { text: control.text; color: palette.windowText; font.pixelSize: 10; font.weight: Font.Medium; anchors.verticalCenter: parent.verticalCenter }
    }
    background: Rectangle {
        radius: height / 2
        clip: true
        color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.06)
        border.color: palette.mid; border.width: 0.5
        FocusRing { control: control; gap: -2 } // inside: the pill clips
        Rectangle {
            objectName: "progressFill"
            visible: control.isDownloading && control.downloadProgress > 0
            height: parent.height; radius: parent.radius
            width: parent.width * Math.min(1, Math.max(0, control.downloadProgress))
            color: Qt.rgba(0.2, 0.78, 0.35, 0.15)
            Behavior on width { NumberAnimation { duration: 300; easing.type: Easing.InOutQuad } }
        }
    }
}
