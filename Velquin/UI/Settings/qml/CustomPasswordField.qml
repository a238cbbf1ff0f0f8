import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "qrc:/Velquin/Panel"

// A labelled entry field for a secret, masked until Show is pressed. It shows only what is typed
// here: a stored secret is never put into it.
ColumnLayout {
    id: root
    property string label
    property string placeholder
    property alias text: field.text
    property bool isSecure: true
    readonly property alias field: field
    signal accepted()
    spacing: 6
    Text { text: root.label; color: palette.windowText; font.pixelSize: 12; font.weight: Font.Medium }
    RowLayout {
        Layout.fillWidth: true
        TextField {
            id: field
            objectName: "secretField"
            Layout.fillWidth: true
            echoMode: root.isSecure ? TextInput.Password : TextInput.Normal
            placeholderText: root.placeholder
            font.pixelSize: 12
            color: palette.windowText
            placeholderTextColor: palette.placeholderText
            inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
            Accessible.name: root.label
            onAccepted: root.accepted()
            background: Rectangle {
                radius: 6
                color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.03)
                border.color: Qt.rgba(palette.mid.r, palette.mid.g, palette.mid.b, 0.5); border.width: 0.5
                FocusRing { control: field; shown: field.activeFocus; gap: 0 }
            }
        }
        PillButton {
            objectName: "revealButton"
            text: root.isSecure ? qsTr("Show") : qsTr("Hide")
            onClicked: root.isSecure = !root.isSecure
        }
    }
}
