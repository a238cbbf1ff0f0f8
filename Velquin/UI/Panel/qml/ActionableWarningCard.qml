import QtQuick
import QtQuick.Layouts

// A warning with its whole message, optional small print and an optional action button.
Rectangle {
    id: root
    property var warning: ({})
    property real containerWidth: 400
    property string buttonText: ""
    property var buttonAction: null
    property string footerText: ""
    readonly property color tint: warning.severity === 0 ? "#0a84ff" : warning.severity === 2 ? "#ff3b30" : "#ff9500"

    width: Math.max(containerWidth - 40, 100)
    implicitHeight: column.implicitHeight + 24
    radius: 8
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.06)
    border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.2); border.width: 0.5
    Accessible.role: Accessible.AlertMessage
    Accessible.name: (warning.title || "") + ". " + (warning.message || "")

    ColumnLayout {
        id: column
        anchors.left: parent.left; anchors.right: parent.right; anchors.top: parent.top; anchors.margins: 12
        spacing: 10
        RowLayout {
            spacing: 10
            SymbolIcon { name: "exclamationmark.triangle.fill"; size: 14; color: root.tint }
            Text { text: root.warning.title || ""; textFormat: Text.PlainText; color: palette.windowText; font.pixelSize: 12; font.weight: Font.Medium; Layout.fillWidth: true }
        }
        ColumnLayout {
            spacing: 6
            Layout.fillWidth: true
            Text { text: root.warning.message || ""; textFormat: Text.PlainText; color: palette.placeholderText; font.pixelSize: 10; wrapMode: Text.Wrap; Layout.fillWidth: true }
            Text { objectName: "footer"; visible: root.footerText !== ""; text: root.footerText; textFormat: Text.PlainText; color: palette.placeholderText; font.pixelSize: 9; wrapMode: Text.Wrap; Layout.fillWidth: true }
        }
        RowLayout {
            objectName: "buttonRow"
            visible: root.buttonText !== "" && typeof root.buttonAction === "function"
            PillButton { text: root.buttonText; symbol: "gear"; onClicked: root.buttonAction() }
            Item { Layout.fillWidth: true }
        }
    }
}
