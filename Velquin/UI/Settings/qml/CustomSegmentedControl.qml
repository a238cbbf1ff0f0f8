import QtQuick
import QtQuick.Controls.Basic
import "qrc:/Velquin/Panel"

// A segmented picker: one button per option, the selected one highlighted. `chosen` carries the
// picked value; the owner decides what is selected.
Row {
    id: root
    property var options: [] // [{ value, text }]
    property var selection
    property string accessibleName
    signal chosen(var value)
    spacing: 0
    Accessible.role: Accessible.PageTabList
    Accessible.name: accessibleName
    Repeater {
        model: root.options
        Button {
            required property var modelData
            required property int index
            width: root.width > 0 ? root.width / root.options.length : implicitWidth
            text: modelData.text
            checkable: false
            flat: true
            Accessible.name: text
            Accessible.role: Accessible.RadioButton
            Accessible.checked: root.selection === modelData.value
            topPadding: 4; bottomPadding: 4
            contentItem: Text {
                text: parent.text; horizontalAlignment: Text.AlignHCenter
                color: root.selection === modelData.value ? palette.highlightedText : palette.windowText
                font.pixelSize: 12; font.weight: root.selection === modelData.value ? Font.DemiBold : Font.Normal
            }
            background: Rectangle {
                radius: 5
                color: root.selection === modelData.value ? palette.highlight : Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.05)
                border.color: palette.mid; border.width: 0.5
                FocusRing {}
            }
            onClicked: root.chosen(modelData.value)
        }
    }
}
