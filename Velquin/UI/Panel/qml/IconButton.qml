import QtQuick
import QtQuick.Controls.Basic

// A plain symbol button with its action's name as tooltip and accessible name.
AbstractButton {
    id: control
    property string symbol
    property real symbolSize: 13
    property color symbolColor: palette.placeholderText
    property string help
    // The menu this button opens, if any: while it shows, the tooltip would cover its first entry.
    property var menu: null

    implicitWidth: symbolSize + 14
    implicitHeight: symbolSize + 14
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: help
    ToolTip.visible: hovered && help !== "" && !(menu && menu.visible)
    ToolTip.delay: 500
    ToolTip.text: help
    contentItem: SymbolIcon { name: control.symbol; size: control.symbolSize; color: control.symbolColor }
    background: Rectangle {
        radius: 5
        color: control.down ? Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.12)
             : control.hovered ? Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.06)
             : "transparent"
        FocusRing { control: control; gap: 0 }
    }
}
