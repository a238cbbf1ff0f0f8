import QtQuick

// A banner that slides in at the top for a few seconds; a tap dismisses it.
Rectangle {
    id: root
    property bool shown: false
    property string title
    property string message
    property int duration: 2000
    signal dismissed()

    anchors.horizontalCenter: parent.horizontalCenter
    width: Math.min(parent.width - 24, 460)
    height: column.implicitHeight + 16
    y: shown ? 8 : -height - 8
    opacity: shown ? 1 : 0
    visible: opacity > 0
    radius: 8
    color: "#d93a30"
    z: 100
    Behavior on y { NumberAnimation { duration: 180 } }
    Behavior on opacity { NumberAnimation { duration: 180 } }
    Accessible.role: Accessible.AlertMessage
    Accessible.name: title + (message ? ": " + message : "")

    Timer { running: root.shown; interval: root.duration; onTriggered: root.dismissed() }
    TapHandler { onTapped: root.dismissed() }
    Column {
        id: column
        anchors.left: parent.left; anchors.right: parent.right; anchors.top: parent.top; anchors.margins: 8
        spacing: 2
        Text { text: root.title; color: "white"; font.pixelSize: 12; font.bold: true }
        Text { visible: root.message !== ""; text: root.message; textFormat: Text.PlainText; color: "white"; font.pixelSize: 11; wrapMode: Text.Wrap; width: parent.width }
    }
}
