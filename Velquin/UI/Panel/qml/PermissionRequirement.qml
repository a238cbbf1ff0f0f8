import QtQuick

// An icon and a short line naming what a switch needs.
Row {
    property string icon
    property string text
    spacing: 8
    SymbolIcon { name: parent.icon; size: 10; color: palette.placeholderText; anchors.verticalCenter: parent.verticalCenter }
    Text { text: parent.text; color: palette.placeholderText; font.pixelSize: 10; anchors.verticalCenter: parent.verticalCenter }
}
