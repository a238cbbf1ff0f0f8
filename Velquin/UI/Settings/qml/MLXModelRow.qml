import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import "qrc:/Velquin/Panel"

// One on-device summary model: name, badge and blurb, its download with progress and a stop
// button, or why it does not fit this computer; the selection mark, a click to select and a
// confirmed delete. Keyboard: Return selects, Delete asks to delete, the menu key opens the menu.
FocusScope {
    id: row
    property var spec: ({})
    property int memoryGB: 0
    property bool isSelected: false
    property bool isDownloaded: false
    property bool isDownloading: false
    property bool isDeleting: false
    property real downloadProgress: 0
    readonly property bool fits: spec.fits === true
    signal selectRequested()
    signal downloadRequested()
    signal deleteRequested()
    signal cancelRequested()

    Layout.fillWidth: true
    implicitHeight: content.implicitHeight + 14
    activeFocusOnTab: true
    Accessible.role: Accessible.ListItem
    Accessible.name: spec.displayName + (isSelected ? ", " + qsTr("selected") : isDownloaded ? ", " + qsTr("downloaded") : "")

    function select() { if (isDownloaded && !isDeleting) selectRequested() }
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
        id: content
        anchors.left: parent.left; anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 10; anchors.rightMargin: 10
        spacing: 10
        SymbolIcon { name: "computer"; color: palette.placeholderText; size: 14; Layout.preferredWidth: 16 }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 1
            RowLayout {
                spacing: 6
                Text { text: row.spec.displayName; color: palette.windowText; font.pixelSize: 11; font.weight: Font.Medium }
                Rectangle {
                    visible: row.spec.isRecommended === true
                    implicitWidth: badge.implicitWidth + 8; implicitHeight: badge.implicitHeight + 2
                    radius: height / 2
                    color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.06)
                    Text { id: badge; anchors.centerIn: parent; text: qsTr("Recommended"); color: palette.placeholderText; font.pixelSize: 8; font.weight: Font.DemiBold }
                }
            }
            Text { Layout.fillWidth: true; text: row.spec.blurb; color: palette.placeholderText; font.pixelSize: 9; elide: Text.ElideRight }
        }
        Item {
            visible: row.isDownloaded && (hover.hovered || row.activeFocus || row.isDeleting || deleteButton.activeFocus)
            Layout.preferredWidth: 20; Layout.preferredHeight: 20
            BusyIndicator { anchors.fill: parent; visible: row.isDeleting; running: visible }
            IconButton {
                id: deleteButton
                objectName: "deleteButton"
                anchors.centerIn: parent
                visible: !row.isDeleting
                symbol: "trash"; symbolSize: 11; symbolColor: Qt.rgba(1, 0.23, 0.19, 0.85)
                help: qsTr("Delete model")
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
        Text {
            visible: !row.isDownloaded && !row.fits
            objectName: "needsMemory"
            text: qsTr("Needs %1 GB RAM").arg(row.spec.minRAMGB)
            color: palette.placeholderText; font.pixelSize: 10; font.weight: Font.Medium
            HoverHandler { id: needsHover }
            ToolTip.visible: needsHover.hovered
            ToolTip.text: qsTr("This computer has %1 GB. Running this model would exhaust memory.").arg(row.memoryGB)
        }
        DownloadPillButton {
            visible: !row.isDownloaded && row.fits
            objectName: "downloadPill"
            text: row.isDownloading ? (row.downloadProgress > 0 ? Math.floor(row.downloadProgress * 100) + "%" : qsTr("Downloading")) : qsTr("Download")
            Accessible.name: qsTr("Download %1").arg(row.spec.displayName)
            isDownloading: row.isDownloading
            downloadProgress: row.downloadProgress
            onClicked: row.downloadRequested()
        }
        IconButton {
            visible: row.isDownloading
            objectName: "cancelDownload"
            symbol: "xmark"; symbolSize: 9
            help: qsTr("Stop downloading %1").arg(row.spec.displayName)
            onClicked: row.cancelRequested()
        }
    }

    AppMenu {
        id: menu
        MenuItem { visible: row.isDownloaded; height: visible ? implicitHeight : 0; enabled: !row.isSelected; text: row.isSelected ? qsTr("Selected") : qsTr("Select"); onTriggered: row.select() }
        MenuItem { visible: row.isDownloaded; height: visible ? implicitHeight : 0; text: qsTr("Delete\u2026"); onTriggered: row.askDelete() }
        MenuItem { visible: !row.isDownloaded && !row.isDownloading && row.fits; height: visible ? implicitHeight : 0; text: qsTr("Download"); onTriggered: row.downloadRequested() }
        MenuItem { visible: row.isDownloading; height: visible ? implicitHeight : 0; text: qsTr("Stop Download"); onTriggered: row.cancelRequested() }
    }
    ConfirmDialog {
        id: confirm
        parent: T.Overlay.overlay
        title: qsTr("Delete %1?").arg(row.spec.displayName)
        message: qsTr("This removes the downloaded model files (~%1 MB). You can re-download it any time.").arg(row.spec.approxSizeMB)
        acceptText: qsTr("Delete"); destructive: true
        onAccepted: row.deleteRequested()
    }
}
