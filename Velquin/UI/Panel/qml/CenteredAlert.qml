import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A titled panel with a Close button; the caller places and shows it and fills its body.
Rectangle {
    id: root
    property bool isPresented: true
    property string title
    signal dismissed()
    default property alias content: body.data

    width: 400
    implicitHeight: column.implicitHeight
    radius: 8
    color: Qt.rgba(palette.window.r, palette.window.g, palette.window.b, 0.96)
    border.color: Qt.rgba(palette.mid.r, palette.mid.g, palette.mid.b, 0.4); border.width: 0.5
    Accessible.role: Accessible.Dialog
    Accessible.name: title
    Keys.onEscapePressed: closeButton.clicked()

    ColumnLayout {
        id: column
        anchors.left: parent.left; anchors.right: parent.right
        spacing: 0
        RowLayout {
            Layout.leftMargin: 24; Layout.rightMargin: 24; Layout.topMargin: 20; Layout.bottomMargin: 20
            Text { text: root.title; color: palette.windowText; font.pixelSize: 16; font.bold: true; wrapMode: Text.Wrap; Layout.fillWidth: true }
            PillButton {
                id: closeButton
                text: qsTr("Close"); symbol: "xmark"
                onClicked: { root.isPresented = false; root.dismissed() }
            }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(palette.mid.r, palette.mid.g, palette.mid.b, 0.5) }
        ColumnLayout {
            id: body
            spacing: 20
            Layout.leftMargin: 24; Layout.rightMargin: 24; Layout.topMargin: 20; Layout.bottomMargin: 20
            Layout.fillWidth: true
        }
    }
}
