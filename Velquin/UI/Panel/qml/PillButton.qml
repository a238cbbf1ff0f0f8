import QtQuick
import QtQuick.Controls.Basic

// A capsule with an optional symbol and a short label.
Button {
    id: control
    property string symbol: ""
    flat: true
    padding: 0
    leftPadding: 10; rightPadding: 10; topPadding: 5; bottomPadding: 5
    Accessible.name: text
    contentItem: Row {
        spacing: 4
        SymbolIcon { visible: control.symbol !== ""; name: control.symbol; size: 11; color: palette.windowText; anchors.verticalCenter: parent.verticalCenter }
        Text {
            text: control.text; color: palette.windowText
            font.pixelSize: 11; font.weight: Font.Medium
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    background: Rectangle {
        radius: height / 2
        color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, control.down ? 0.12 : 0.06)
        border.color: palette.mid; border.width: 0.5
        FocusRing { control: control }
    }
}
