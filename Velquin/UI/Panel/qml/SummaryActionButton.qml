import QtQuick
import QtQuick.Controls.Basic

// An action of a recording's action bar, at least 100 wide.
Button {
    id: control
    property string symbol: ""
    property bool isSecondary: false
    flat: true
    leftPadding: 14; rightPadding: 14; topPadding: 8; bottomPadding: 8
    implicitWidth: Math.max(100, implicitContentWidth + leftPadding + rightPadding)
    Accessible.name: text
    contentItem: Item {
        implicitWidth: row.implicitWidth; implicitHeight: row.implicitHeight
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 6
            opacity: control.isSecondary ? 0.7 : 1
            SymbolIcon { name: control.symbol; size: 12; color: palette.windowText; anchors.verticalCenter: parent.verticalCenter }
            Text { text: control.text; color: palette.windowText; font.pixelSize: 12; font.weight: Font.Medium; anchors.verticalCenter: parent.verticalCenter }
        }
    }
    background: Rectangle {
        radius: 6
        color: control.isSecondary ? "transparent" : Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.06)
        border.color: Qt.rgba(palette.mid.r, palette.mid.g, palette.mid.b, control.isSecondary ? 0.3 : 0.5)
        border.width: 0.5
        FocusRing { control: control }
    }
}
