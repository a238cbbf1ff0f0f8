import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A question with its consequence and two or three answers; Escape cancels. The keyboard starts on
// the default answer, so Enter gives it: the accepting one, or Cancel when accepting destroys
// something.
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
    // With the ring shown, so the user sees what Enter will do.
    onOpened: {
        const answer = destructive ? cancelButton : acceptButton
        // The button row is a list that hands the keyboard to its current entry: make that the
        // default answer.
        const row = buttons.contentItem
        if (row && row.itemAtIndex !== undefined) {
            for (let i = 0; i < row.count; ++i) {
                if (row.itemAtIndex(i) === answer)
                    row.currentIndex = i
            }
        }
        answer.forceActiveFocus(Qt.TabFocusReason)
    }
    contentItem: Label { text: root.message; wrapMode: Text.Wrap; textFormat: Text.PlainText }
    footer: DialogButtonBox {
        id: buttons
        Button {
            text: root.otherText; visible: root.otherText !== ""
            Accessible.name: text
            onClicked: { root.other(); root.close() }
        }
        Button {
            id: cancelButton
            objectName: "cancelButton"
            text: qsTr("Cancel")
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            Accessible.name: text
        }
        Button {
            id: acceptButton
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
