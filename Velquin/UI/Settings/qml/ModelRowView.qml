import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import "qrc:/Velquin/Panel"

// One transcription model: name and kind, its download (or a cloud model's set-up) with progress
// and a stop button, the selection mark, a click to select and a confirmed delete. Keyboard: Return
// selects, Delete asks to delete, the menu key opens the row's menu.
FocusScope {
    id: row
    property string name
    property string displayName
    property string helpText
    property bool isSelected: false
    property bool isDownloaded: false
    property bool isDownloading: false
    property bool isDeleting: false
    property real downloadProgress: 0
    property bool isRemote: false
    property bool isAvailable: true
    property string unavailableReason
    property bool canCancel: false
    signal selectRequested()
    signal downloadRequested()
    signal deleteRequested()
    signal cancelRequested()

    readonly property bool hovered: hover.hovered
    Layout.fillWidth: true
    implicitHeight: 30
    activeFocusOnTab: true
    Accessible.role: Accessible.ListItem
    Accessible.name: displayName + (isSelected ? ", " + qsTr("selected") : isDownloaded ? ", " + qsTr("downloaded") : "")

    function select() { if (isDownloaded && !isDeleting && !isSelected) selectRequested() }
    function askDelete() { if (isDownloaded && !isDeleting) confirm.open() }
    Keys.onReturnPressed: select()
    Keys.onEnterPressed: select()
    Keys.onDeletePressed: askDelete()
    Keys.onMenuPressed: menu.popup(row, 20, row.height)

    Rectangle {
        anchors.fill: parent
        radius: 6
        color: row.isSelected ? Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.04) : "transparent"
        border.width: row.activeFocus ? 1.5 : 0; border.color: palette.highlight
    }
    HoverHandler { id: hover }
    TapHandler { onTapped: row.select() }
    TapHandler { acceptedButtons: Qt.RightButton; onTapped: (point) => menu.popup(row, point.position.x, point.position.y) }

    RowLayout {
        anchors.fill: parent; anchors.leftMargin: 10; anchors.rightMargin: 10; anchors.topMargin: 4; anchors.bottomMargin: 4
        spacing: 10
        SymbolIcon { name: row.isRemote ? "weather-overcast,network-server" : "computer"; color: palette.placeholderText; size: 14; Layout.preferredWidth: 16 }
        Text { text: row.displayName; color: palette.windowText; font.pixelSize: 11; font.weight: Font.Medium }
        Text {
            visible: row.helpText !== ""
            text: "?"; color: palette.placeholderText; font.pixelSize: 10
            HoverHandler { id: helpHover }
            ToolTip.visible: helpHover.hovered; ToolTip.text: row.helpText
        }
        Item { Layout.fillWidth: true }
        // Not downloaded.
        Text {
            visible: !row.isDownloaded && !row.isAvailable
            objectName: "unavailableText"
            text: row.unavailableReason; color: palette.placeholderText; font.pixelSize: 10
        }
        DownloadPillButton {
            visible: !row.isDownloaded && row.isAvailable
            objectName: "downloadPill"
            text: row.isRemote ? (row.isDownloading ? qsTr("Checking") : qsTr("Set Up"))
                               : (row.isDownloading ? (row.downloadProgress > 0 ? Math.floor(row.downloadProgress * 100) + "%" : qsTr("Downloading")) : qsTr("Download"))
            Accessible.name: (row.isRemote ? qsTr("Set up %1") : qsTr("Download %1")).arg(row.displayName)
            isDownloading: row.isDownloading
            downloadProgress: row.isRemote ? 0 : row.downloadProgress
            idleIcon: row.isRemote ? "tag" : "arrow.down.circle"
            busyIcon: row.isRemote ? "tag" : "arrow.down.circle"
            onClicked: row.downloadRequested()
        }
        IconButton {
            visible: row.isDownloading && row.canCancel
            objectName: "cancelDownload"
            symbol: "xmark"; symbolSize: 9
            help: qsTr("Stop downloading %1").arg(row.displayName)
            onClicked: row.cancelRequested()
        }
        // Downloaded.
        Item {
            visible: row.isDownloaded
            Layout.preferredWidth: 20; Layout.preferredHeight: 20
            BusyIndicator { anchors.fill: parent; visible: row.isDeleting; running: visible }
            IconButton {
                objectName: "deleteButton"
                anchors.centerIn: parent
                visible: !row.isDeleting
                opacity: row.hovered || row.activeFocus || activeFocus ? 1 : 0
                symbol: "trash"; symbolSize: 11; symbolColor: Qt.rgba(1, 0.23, 0.19, 0.85)
                help: row.isRemote ? qsTr("Remove model") : qsTr("Delete model")
                onClicked: row.askDelete()
            }
        }
        SymbolIcon {
            visible: row.isDownloaded
            objectName: "selectionMark"
            name: row.isSelected ? "radio-checked,object-select" : "radio"
            color: row.isSelected ? "#34c759" : palette.placeholderText
            size: 14
        }
    }

    AppMenu {
        id: menu
        MenuItem { visible: !row.isDownloaded && !row.isDownloading && row.isAvailable; height: visible ? implicitHeight : 0; text: row.isRemote ? qsTr("Set Up") : qsTr("Download"); onTriggered: row.downloadRequested() }
        MenuItem { visible: row.isDownloaded && !row.isSelected; height: visible ? implicitHeight : 0; text: qsTr("Select"); onTriggered: row.select() }
        MenuItem { visible: row.isDownloaded; height: visible ? implicitHeight : 0; text: row.isRemote ? qsTr("Remove\u2026") : qsTr("Delete\u2026"); onTriggered: row.askDelete() }
        MenuItem { visible: row.isDownloading && row.canCancel; height: visible ? implicitHeight : 0; text: qsTr("Stop Download"); onTriggered: row.cancelRequested() }
    }
    ConfirmDialog {
        id: confirm
        parent: T.Overlay.overlay
        title: (row.isRemote ? qsTr("Remove %1?") : qsTr("Delete %1?")).arg(row.displayName)
        message: row.isRemote ? qsTr("The model is removed from this list. The API key stays in the secret store until you remove it.")
                              : qsTr("This will remove the cached model files. You can re-download it any time.")
        acceptText: row.isRemote ? qsTr("Remove") : qsTr("Delete")
        destructive: true
        onAccepted: row.deleteRequested()
    }
}
