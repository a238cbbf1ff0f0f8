import QtQuick
import QtQuick.Controls.Basic

// A menu entry for one of several choices; the chosen one carries a check mark at its end (so its
// text lines up with the menu's other entries).
MenuItem {
    id: item
    property bool chosen: false
    rightPadding: 32
    Accessible.checkable: true
    Accessible.checked: chosen
    indicator: SymbolIcon {
        x: item.width - width - 12
        y: (item.height - height) / 2
        visible: item.chosen
        name: "checkmark"
        size: 12
        color: item.highlighted ? item.palette.highlightedText : item.palette.windowText
    }
}
