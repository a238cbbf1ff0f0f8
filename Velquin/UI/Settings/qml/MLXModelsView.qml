import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "qrc:/Velquin/Panel"

// The "Summary Model" tab: the on-device summary models and the context window.
Item {
    id: root
    required property QtObject viewModel

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        Text {
            Layout.leftMargin: 20; Layout.rightMargin: 20; Layout.topMargin: 16; Layout.bottomMargin: 4
            text: qsTr("On-Device Summary Model"); color: palette.windowText; font.pixelSize: 13; font.weight: Font.DemiBold
        }
        Text {
            Layout.leftMargin: 20; Layout.rightMargin: 20; Layout.bottomMargin: 12
            text: qsTr("Runs entirely on this computer. Download one to summarize without the cloud.")
            color: palette.placeholderText; font.pixelSize: 11
        }
        ErrorBanner {
            objectName: "mlxErrorBanner"
            visible: root.viewModel.showingError && root.viewModel.errorMessage !== ""
            Layout.fillWidth: true; Layout.leftMargin: 20; Layout.rightMargin: 20; Layout.bottomMargin: 8
            message: root.viewModel.errorMessage
            onDismissed: root.viewModel.dismissError()
        }
        ScrollView {
            id: scroll
            Layout.fillWidth: true; Layout.fillHeight: true
            contentWidth: availableWidth
            ColumnLayout {
                width: scroll.availableWidth - 40
                x: 20
                spacing: 12
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    Repeater {
                        model: root.viewModel.models
                        MLXModelRow {
                            required property var modelData
                            objectName: "mlxRow:" + modelData.id
                            spec: modelData
                            memoryGB: root.viewModel.memoryGB
                            isSelected: root.viewModel.selectedID === modelData.id
                            isDownloaded: root.viewModel.downloadedIDs.indexOf(modelData.id) >= 0
                            isDownloading: root.viewModel.downloadingIDs.indexOf(modelData.id) >= 0
                            isDeleting: root.viewModel.deletingIDs.indexOf(modelData.id) >= 0
                            downloadProgress: root.viewModel.downloadProgress[modelData.id] !== undefined ? root.viewModel.downloadProgress[modelData.id] : 0
                            onSelectRequested: root.viewModel.select(modelData.id)
                            onDownloadRequested: root.viewModel.download(modelData.id)
                            onDeleteRequested: root.viewModel.deleteModel(modelData.id)
                            onCancelRequested: root.viewModel.cancelDownload(modelData.id)
                        }
                    }
                }
                SettingsCard {
                    title: qsTr("Context Limit")
                    RowLayout {
                        Layout.fillWidth: true
                        Text { text: qsTr("Window"); color: palette.windowText; font.pixelSize: 12; font.weight: Font.Medium }
                        Item { Layout.fillWidth: true }
                        ComboBox {
                            objectName: "contextWindow"
                            Layout.preferredWidth: 200
                            model: root.viewModel.contextOptions
                            textRole: "label"; valueRole: "value"
                            Accessible.name: qsTr("Context window")
                            currentIndex: root.viewModel.contextOptionIndex
                            displayText: root.viewModel.contextWindowText
                            onActivated: root.viewModel.setContextOverride(currentValue)
                            contentItem: Text { leftPadding: 8; text: parent.displayText; color: palette.windowText; font.pixelSize: 11; verticalAlignment: Text.AlignVCenter; elide: Text.ElideRight }
                        }
                    }
                    Text {
                        objectName: "contextCaption"
                        Layout.fillWidth: true
                        text: root.viewModel.contextCaption
                        color: palette.placeholderText; font.pixelSize: 10; wrapMode: Text.Wrap
                    }
                    Rectangle {
                        objectName: "overLimitWarning"
                        visible: root.viewModel.overLimitWarning !== ""
                        Layout.fillWidth: true
                        implicitHeight: warningRow.implicitHeight + 20
                        radius: 6
                        color: Qt.rgba(1, 0.58, 0, 0.08)
                        border.color: Qt.rgba(1, 0.58, 0, 0.4); border.width: 0.5
                        RowLayout {
                            id: warningRow
                            anchors.left: parent.left; anchors.right: parent.right; anchors.top: parent.top; anchors.margins: 10
                            spacing: 8
                            SymbolIcon { name: "exclamationmark.triangle.fill"; color: "#ff9500"; size: 11; Layout.alignment: Qt.AlignTop }
                            Text { Layout.fillWidth: true; text: root.viewModel.overLimitWarning; color: palette.placeholderText; font.pixelSize: 10; wrapMode: Text.Wrap }
                        }
                    }
                }
                Item { Layout.preferredHeight: 4 }
            }
        }
    }
}
