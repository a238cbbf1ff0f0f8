import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A screen's header: a back button (also Escape), the centred title and room on the right.
Item {
    id: root
    property string title
    signal back()
    default property alias trailing: trailingRow.data
    property alias titleAccessory: accessoryRow.data
    implicitHeight: 40
    Keys.onEscapePressed: root.back()

    IconButton {
        id: backButton
        anchors.left: parent.left; anchors.leftMargin: 10; anchors.verticalCenter: parent.verticalCenter
        symbol: "chevron.left"
        symbolSize: 18
        symbolColor: root.palette.windowText
        help: qsTr("Back")
        onClicked: root.back()
    }
    Row {
        anchors.centerIn: parent
        spacing: 6
        Text { text: root.title; color: palette.windowText; font.pixelSize: 14; font.weight: Font.DemiBold }
        Row { id: accessoryRow; spacing: 4 }
    }
    Row { id: trailingRow; anchors.right: parent.right; anchors.rightMargin: 8; anchors.verticalCenter: parent.verticalCenter; spacing: 6 }
}
