import QtQuick
import QtQuick.Controls.Basic

// One tab of a tab bar; the caller changes the selection.
Button {
    id: control
    property bool isSelected: false
    flat: true
    leftPadding: 12; rightPadding: 12; topPadding: 6; bottomPadding: 6
    Accessible.name: text
    Accessible.role: Accessible.PageTab
    Accessible.checked: isSelected
    contentItem: Text {
        text: control.text
        font.pixelSize: 12; font.weight: control.isSelected ? Font.DemiBold : Font.Normal
        color: control.isSelected ? palette.windowText : palette.placeholderText
        Behavior on color { ColorAnimation { duration: 150 } }
    }
    background: Rectangle {
        radius: height / 2
        color: control.isSelected ? Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.08) : "transparent"
        border.color: control.isSelected ? Qt.rgba(palette.mid.r, palette.mid.g, palette.mid.b, 0.5) : "transparent"
        border.width: 0.5
        FocusRing { control: control }
        Behavior on color { ColorAnimation { duration: 150 } }
    }
}
