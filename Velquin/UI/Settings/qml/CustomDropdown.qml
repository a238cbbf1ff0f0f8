import QtQuick
import QtQuick.Controls.Basic
import "qrc:/Velquin/Panel"

// A value picker: a compact menu button whose items carry a check mark on the chosen value.
// `options` are objects; `textRole` names the shown text and `valueRole` the value.
Button {
    id: control
    property string title
    property var options: []
    property var selection
    property string textRole: "name"
    property string valueRole: "id"
    property string selectionText: ""
    signal chosen(var value)
    flat: true
    leftPadding: 8; rightPadding: 8; topPadding: 4; bottomPadding: 4
    Accessible.name: title + ": " + selectionText
    Accessible.role: Accessible.ComboBox
    contentItem: Row {
        spacing: 6
        Text { text: control.selectionText; color: palette.windowText; font.pixelSize: 12; elide: Text.ElideRight; width: control.availableWidth - 16 }
        SymbolIcon { name: "pan-down,go-down"; color: palette.placeholderText; size: 10; anchors.verticalCenter: parent.verticalCenter }
    }
    background: Rectangle {
        radius: 5
        color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.04)
        border.color: palette.mid; border.width: 0.5
        FocusRing { control: control }
    }
    onClicked: menu.open()
    Keys.onSpacePressed: menu.open()
    AppMenu {
        id: menu
        objectName: "dropdownMenu"
        y: control.height
        Repeater {
            model: control.options
            MenuItem {
                required property var modelData
                text: modelData[control.textRole]
                checkable: true
                checked: modelData[control.valueRole] === control.selection
                Accessible.name: text
                onTriggered: control.chosen(modelData[control.valueRole])
            }
        }
    }
}
