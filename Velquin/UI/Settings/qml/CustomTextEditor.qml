import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "qrc:/Velquin/Panel"

// A titled multi-line editor with a placeholder. It keeps its own copy of the text: every edit is
// handed to `edited` at once, and a new `text` from the owner replaces what is shown only when it
// differs, so neither side echoes the other.
ColumnLayout {
    id: root
    property string title
    property string text
    property string placeholder
    property real editorHeight: 280
    readonly property alias editor: area
    signal edited(string text)
    spacing: 6
    onTextChanged: if (area.text !== root.text) area.text = root.text
    Component.onCompleted: area.text = root.text
    Text { text: root.title; color: palette.placeholderText; font.pixelSize: 11; font.weight: Font.Medium }
    Rectangle {
        Layout.fillWidth: true
        Layout.preferredHeight: root.editorHeight
        radius: 6
        color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.03)
        border.color: Qt.rgba(palette.mid.r, palette.mid.g, palette.mid.b, 0.4); border.width: 0.5
        FocusRing { control: area; shown: area.activeFocus; gap: 0 }
        ScrollView {
            anchors.fill: parent
            anchors.margins: 4
            TextArea {
                id: area
                objectName: "promptEditor"
                wrapMode: TextEdit.Wrap
                selectByMouse: true
                font.pixelSize: 12
                color: palette.windowText
                background: null
                Accessible.name: root.title
                onTextChanged: if (text !== root.text) root.edited(text)
                Text {
                    visible: area.text.length === 0 && !area.activeFocus
                    text: root.placeholder
                    x: 8; y: 4
                    color: palette.placeholderText; opacity: 0.6; font.pixelSize: 12
                }
            }
        }
    }
}
