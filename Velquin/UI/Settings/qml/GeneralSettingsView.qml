import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "qrc:/Velquin/Panel"

// The General tab: warnings, the summary provider and model, launch at login and the prompt.
Item {
    id: root
    required property QtObject viewModel

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        layer.enabled: root.viewModel.showAPIKeyAlert
        opacity: root.viewModel.showAPIKeyAlert ? 0.6 : 1
        enabled: !root.viewModel.showAPIKeyAlert
        Behavior on opacity { NumberAnimation { duration: 100 } }
        ColumnLayout {
            width: scroll.availableWidth - 40
            x: 20
            spacing: 14
            Item { Layout.preferredHeight: 2 }
            Repeater {
                model: root.viewModel.activeWarnings
                WarningCard { required property var modelData; warning: modelData; containerWidth: scroll.availableWidth }
            }
            SettingsCard {
                title: qsTr("Model Selection")
                RowLayout {
                    Layout.fillWidth: true
                    Text { text: qsTr("Provider"); color: palette.windowText; font.pixelSize: 12; font.weight: Font.Medium }
                    Item { Layout.fillWidth: true }
                    CustomSegmentedControl {
                        objectName: "providerPicker"
                        width: 260
                        accessibleName: qsTr("Provider")
                        // The stored value keeps its name; the user reads where the summary is made.
                        options: [{ value: "mlx", text: qsTr("On this computer") }, { value: "openrouter", text: "OpenRouter" }]
                        selection: root.viewModel.selectedProvider
                        onChosen: (value) => root.viewModel.chooseProvider(value)
                    }
                }
                RowLayout {
                    visible: root.viewModel.isLoading
                    BusyIndicator { implicitWidth: 18; implicitHeight: 18; running: parent.visible }
                    Text { text: qsTr("Loading models..."); color: palette.placeholderText; font.pixelSize: 11 }
                }
                RowLayout {
                    visible: !root.viewModel.isLoading && root.viewModel.hasModels
                    Layout.fillWidth: true
                    Text { text: qsTr("Summarizer Model"); color: palette.windowText; font.pixelSize: 12; font.weight: Font.Medium }
                    Item { Layout.fillWidth: true }
                    RowLayout {
                        visible: !root.viewModel.hasSelectedModel
                        BusyIndicator { implicitWidth: 16; implicitHeight: 16; running: parent.visible }
                        Text { text: qsTr("Setting up..."); color: palette.placeholderText; font.pixelSize: 11 }
                    }
                    CustomDropdown {
                        objectName: "modelPicker"
                        visible: root.viewModel.hasSelectedModel
                        Layout.preferredWidth: 220
                        title: qsTr("Model")
                        options: root.viewModel.availableModels
                        selection: root.viewModel.selectedModelID
                        selectionText: root.viewModel.selectedModelName
                        onChosen: (value) => root.viewModel.chooseModel(value)
                    }
                }
                RowLayout {
                    visible: !root.viewModel.isLoading && !root.viewModel.hasModels
                    Layout.fillWidth: true
                    Text { text: qsTr("Selected Model"); color: palette.windowText; font.pixelSize: 12; font.weight: Font.Medium }
                    Item { Layout.fillWidth: true }
                    Text { text: qsTr("No models available"); color: palette.placeholderText; font.pixelSize: 11 }
                }
                Text {
                    objectName: "generalError"
                    visible: root.viewModel.errorMessage !== ""
                    Layout.fillWidth: true
                    text: root.viewModel.errorMessage; textFormat: Text.PlainText
                    color: "#ff3b30"; font.pixelSize: 10; wrapMode: Text.Wrap
                }
            }
            LaunchAtLoginCard { viewModel: root.viewModel }
            SettingsCard {
                title: qsTr("Custom Prompt")
                CustomTextEditor {
                    Layout.fillWidth: true
                    title: qsTr("Prompt Template")
                    placeholder: qsTr("Enter your custom prompt template here...")
                    editorHeight: 280
                    text: root.viewModel.customPromptTemplateValue
                    onEdited: (text) => root.viewModel.setPromptTemplate(text)
                }
                RowLayout {
                    Layout.fillWidth: true
                    Text { text: qsTr("Customize how AI summarizes your meeting transcripts"); color: palette.placeholderText; font.pixelSize: 10 }
                    Item { Layout.fillWidth: true }
                    PillButton { objectName: "resetPrompt"; text: qsTr("Reset to Default"); onClicked: root.viewModel.resetPromptTemplate() }
                }
            }
            Item { Layout.preferredHeight: 2 }
        }
    }

    // The key alert over the dimmed tab.
    Rectangle {
        anchors.fill: parent
        visible: root.viewModel.showAPIKeyAlert
        color: Qt.rgba(0, 0, 0, 0.2)
        MouseArea { anchors.fill: parent }
    }
    Loader {
        objectName: "apiKeyAlertLoader"
        anchors.centerIn: parent
        active: root.viewModel.showAPIKeyAlert
        focus: active
        sourceComponent: OpenRouterAPIKeyAlert {
            objectName: "apiKeyAlert"
            width: Math.min(400, root.width - 32)
            viewModel: root.viewModel
            onDismissed: root.viewModel.dismissAPIKeyAlert()
        }
    }
}
