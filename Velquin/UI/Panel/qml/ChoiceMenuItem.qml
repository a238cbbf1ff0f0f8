import QtQuick
import QtQuick.Controls.Basic

// A menu entry for one of several choices; the chosen one carries a check mark.
MenuItem {
    id: item
    property bool chosen: false
    leftPadding: 30
    Accessible.checkable: true
    Accessible.checked: chosen
    indicator: SymbolIcon {
        x: 10
        y: (item.height - height) / 2
        visible: item.chosen
        name: "checkmark"
        size: 12
        color: item.highlighted ? item.palette.highlightedText : item.palette.windowText
    }
}
