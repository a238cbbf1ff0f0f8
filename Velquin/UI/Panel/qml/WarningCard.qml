import QtQuick
import QtQuick.Layouts

// One active warning: symbol, title and a two-line message, tinted by severity.
Rectangle {
    id: root
    property var warning: ({})
    property real containerWidth: 400
    readonly property color tint: warning.severity === 0 ? "#0a84ff" : warning.severity === 2 ? "#ff3b30" : "#ff9500"

    width: Math.max(containerWidth - 40, 100)
    implicitHeight: row.implicitHeight + 20
    radius: 8
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.06)
    border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.2); border.width: 0.5
    Accessible.role: Accessible.AlertMessage
    Accessible.name: (warning.title || "") + ". " + (warning.message || "")

    RowLayout {
        id: row
        anchors.fill: parent; anchors.leftMargin: 12; anchors.rightMargin: 12; anchors.topMargin: 10; anchors.bottomMargin: 10
        spacing: 10
        SymbolIcon { name: "exclamationmark.triangle.fill"; size: 14; color: root.tint }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Text { text: root.warning.title || ""; textFormat: Text.PlainText; color: palette.windowText; font.pixelSize: 12; font.weight: Font.Medium; Layout.fillWidth: true; elide: Text.ElideRight }
            Text { text: root.warning.message || ""; textFormat: Text.PlainText; color: palette.placeholderText; font.pixelSize: 10; wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight; Layout.fillWidth: true }
        }
    }
}
