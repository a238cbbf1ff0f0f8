import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A question with its consequence and two or three answers; Escape cancels.
Dialog {
    id: root
    property string message
    property string acceptText: qsTr("OK")
    property bool destructive: false
    property string otherText: ""
    signal other()
    modal: true
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? (parent.height - height) / 2 : 0
    width: Math.min(380, parent ? parent.width - 40 : 380)
    closePolicy: Popup.CloseOnEscape
    contentItem: Label { text: root.message; wrapMode: Text.Wrap; textFormat: Text.PlainText }
    footer: DialogButtonBox {
        Button {
            text: root.otherText; visible: root.otherText !== ""
            Accessible.name: text
            onClicked: { root.other(); root.close() }
        }
        Button {
            text: qsTr("Cancel")
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            Accessible.name: text
        }
        Button {
            objectName: "acceptButton"
            text: root.acceptText
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            Accessible.name: text
            contentItem: Text {
                text: parent.text; font: parent.font
                color: root.destructive ? "#d93a30" : parent.palette.buttonText
                horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter
            }
        }
    }
}
