import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import "qrc:/Velquin/Panel"

// The transcription tab: recommended, cloud and older models, the cloud providers' keys, Cohere's
// transcript language, speaker labelling and the known voices.
Item {
    id: root
    required property QtObject viewModel
    // Typed keys, one per provider, so a key meant for one provider never goes to another.
    property var drafts: ({})
    property var removeKeyProvider: null
    property string cohereLanguage: viewModel.cohereLanguage

    function rowFor(name) { return viewModel.rowInfo(name) }
    function draft(id) { return drafts[id] !== undefined ? drafts[id] : "" }
    function setDraft(id, text) { var d = Object.assign({}, drafts); d[id] = text; drafts = d }

    Connections {
        target: root.viewModel
        // A closed key entry forgets what was typed into it.
        function onChanged() { if (root.viewModel.keyEntryModel === "") root.drafts = ({}) }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        RowLayout {
            Layout.fillWidth: true; Layout.leftMargin: 20; Layout.rightMargin: 20; Layout.topMargin: 16; Layout.bottomMargin: 12
            Text { text: qsTr("Models"); color: palette.windowText; font.pixelSize: 13; font.weight: Font.DemiBold }
            Item { Layout.fillWidth: true }
        }
        ErrorBanner {
            objectName: "whisperErrorBanner"
            visible: root.viewModel.showingError && root.viewModel.errorMessage !== ""
            Layout.fillWidth: true; Layout.leftMargin: 20; Layout.rightMargin: 20; Layout.bottomMargin: 8
            message: root.viewModel.errorMessage
            canCopy: true
            onCopied: root.viewModel.copyToClipboard(message)
            onDismissed: root.viewModel.dismissError()
        }
        ScrollView {
            id: scroll
            Layout.fillWidth: true; Layout.fillHeight: true
            contentWidth: availableWidth
            ColumnLayout {
                width: scroll.availableWidth - 40
                x: 20
                spacing: 16

                ModelSection { title: qsTr("Recommended Models"); names: root.viewModel.recommendedModels }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    ModelSection { title: qsTr("Online Models (Your API Key)"); names: root.viewModel.remoteModels }
                    Repeater {
                        model: root.viewModel.remoteProviders
                        delegate: KeyBox { required property var modelData; provider: modelData }
                    }
                }

                ModelSection {
                    visible: root.viewModel.olderDownloadedModels.length > 0
                    title: qsTr("Downloaded (older) Models"); names: root.viewModel.olderDownloadedModels
                }

                // Cohere Transcribe does not detect the language.
                ColumnLayout {
                    visible: root.viewModel.selectedModel !== "" && root.viewModel.selectedModel === root.viewModel.cohereModelName
                    Layout.fillWidth: true
                    spacing: 6
                    SectionTitle { text: qsTr("Language") }
                    Box {
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 8
                            ComboBox {
                                objectName: "cohereLanguage"
                                Layout.preferredWidth: 140
                                model: root.viewModel.cohereLanguages
                                textRole: "name"; valueRole: "code"
                                Accessible.name: qsTr("Transcript language")
                                currentIndex: indexOfValue(root.viewModel.cohereLanguage)
                                displayText: currentIndex < 0 ? root.viewModel.cohereLanguage : currentText
                                onActivated: root.viewModel.cohereLanguage = currentValue
                                contentItem: Text { leftPadding: 8; text: parent.displayText; color: palette.windowText; font.pixelSize: 11; verticalAlignment: Text.AlignVCenter; elide: Text.ElideRight }
                            }
                            Caption { text: qsTr("Cohere Transcribe does not detect the language; the transcript is decoded in this one.") }
                        }
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    SectionTitle { text: qsTr("Speakers") }
                    Box {
                        SettingsSwitch {
                            objectName: "diarizeSwitch"
                            text: qsTr("Label speaker turns")
                            checked: root.viewModel.diarizeSpeakers
                            onToggled: { root.viewModel.diarizeSpeakers = checked; checked = Qt.binding(() => root.viewModel.diarizeSpeakers) }
                        }
                        Caption { text: qsTr("Splits the transcript into \u201cSpeaker A:\u201d / \u201cSpeaker B:\u201d turns instead of one continuous stream, which also lets the summary attribute action items per person. Runs a second on-device model, downloaded once on first use, so transcription takes noticeably longer. If it fails, the plain transcript is kept.") }
                    }
                }

                ColumnLayout {
                    objectName: "knownVoices"
                    visible: root.viewModel.diarizeSpeakers
                    Layout.fillWidth: true
                    spacing: 6
                    RowLayout {
                        Layout.fillWidth: true
                        SectionTitle { text: qsTr("Known Voices") }
                        Item { Layout.fillWidth: true }
                        Button {
                            objectName: "forgetAll"
                            visible: root.viewModel.knownSpeakers.length > 0 || root.viewModel.voicesSetAside !== ""
                            flat: true; text: qsTr("Forget All"); font.pixelSize: 10
                            Accessible.name: text
                            contentItem: Text { text: parent.text; color: "#ff3b30"; font: parent.font }
                            onClicked: forgetAllConfirm.open()
                        }
                    }
                    Box {
                        SettingsSwitch {
                            objectName: "recallSwitch"
                            text: qsTr("Recognize voices across meetings")
                            checked: root.viewModel.recallSpeakers
                            onToggled: { root.viewModel.recallSpeakers = checked; checked = Qt.binding(() => root.viewModel.recallSpeakers) }
                        }
                        Caption { text: qsTr("When you name a speaker on a recording's transcript, the voice is remembered on this computer and labeled automatically in later meetings. Voice samples never leave the device and are not sent to the cloud route.") }
                        Caption { visible: root.viewModel.knownSpeakers.length === 0; text: qsTr("No voices learned yet. Open a recording, switch to Transcript, and name a speaker.") }
                        Rectangle { visible: root.viewModel.knownSpeakers.length > 0; Layout.fillWidth: true; height: 1; color: Qt.rgba(palette.mid.r, palette.mid.g, palette.mid.b, 0.4) }
                        Repeater {
                            model: root.viewModel.knownSpeakers
                            RowLayout {
                                required property var modelData
                                Layout.fillWidth: true
                                spacing: 6
                                SymbolIcon { name: "avatar-default"; color: palette.placeholderText; size: 11 }
                                Text { text: modelData.name; color: palette.windowText; font.pixelSize: 11 }
                                Text { text: modelData.samples; color: palette.placeholderText; font.pixelSize: 9 }
                                Item { Layout.fillWidth: true }
                                IconButton {
                                    symbol: "trash"; symbolSize: 9
                                    help: qsTr("Forget %1's voice").arg(modelData.name)
                                    onClicked: root.viewModel.forgetVoice(modelData.name)
                                }
                            }
                        }
                        Text {
                            objectName: "voicesError"
                            visible: root.viewModel.voicesError !== ""
                            Layout.fillWidth: true
                            text: root.viewModel.voicesError; textFormat: Text.PlainText
                            color: "#ff3b30"; font.pixelSize: 10; wrapMode: Text.Wrap
                        }
                        Caption { visible: root.viewModel.voicesSetAside !== ""; text: root.viewModel.voicesSetAside }
                    }
                    ConfirmDialog {
                        id: forgetAllConfirm
                        parent: T.Overlay.overlay
                        title: qsTr("Forget all voices?")
                        message: qsTr("Speakers in future meetings will come back as \u201cSpeaker A\u201d until you name them again. Existing transcripts keep the names already applied to them.")
                        acceptText: qsTr("Forget All"); destructive: true
                        onAccepted: root.viewModel.forgetAllVoices()
                    }
                }
                Item { Layout.preferredHeight: 4 }
            }
        }
    }

    ConfirmDialog {
        id: removeKeyConfirm
        objectName: "removeKeyConfirm"
        parent: T.Overlay.overlay
        title: qsTr("Remove the %1 API key?").arg(root.removeKeyProvider ? root.removeKeyProvider.displayName : "")
        message: qsTr("The key is deleted from the secret store and its models are removed from this list. Existing transcripts are kept.")
        acceptText: qsTr("Remove"); destructive: true
        onAccepted: if (root.removeKeyProvider) root.viewModel.removeKey(root.removeKeyProvider.id)
        onClosed: root.removeKeyProvider = null
    }

    component SectionTitle: Text { color: palette.placeholderText; font.pixelSize: 10; font.weight: Font.Medium }
    component Caption: Text { Layout.fillWidth: true; color: palette.placeholderText; font.pixelSize: 9; wrapMode: Text.Wrap; textFormat: Text.PlainText }
    component Box: Rectangle {
        default property alias content: boxColumn.data
        Layout.fillWidth: true
        implicitHeight: boxColumn.implicitHeight + 16
        radius: 6
        color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.03)
        ColumnLayout { id: boxColumn; anchors.left: parent.left; anchors.right: parent.right; anchors.top: parent.top; anchors.margins: 8; anchors.leftMargin: 10; anchors.rightMargin: 10; spacing: 8 }
    }
    component ModelSection: ColumnLayout {
        id: section
        property string title
        property var names: []
        Layout.fillWidth: true
        spacing: 6
        SectionTitle { text: section.title }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Repeater {
                model: section.names
                ModelRowView {
                    required property string modelData
                    readonly property var info: root.rowFor(modelData)
                    objectName: "row:" + modelData
                    name: modelData
                    displayName: info.displayName
                    helpText: info.helpText
                    isRemote: info.isRemote
                    isAvailable: info.isAvailable
                    unavailableReason: info.unavailableReason
                    isSelected: root.viewModel.selectedModel === modelData
                    isDownloaded: root.viewModel.downloadedModels.indexOf(modelData) >= 0
                    isDownloading: root.viewModel.downloadingModels.indexOf(modelData) >= 0
                    isDeleting: root.viewModel.deletingModels.indexOf(modelData) >= 0
                    downloadProgress: root.viewModel.downloadProgress[modelData] !== undefined ? root.viewModel.downloadProgress[modelData] : 0
                    canCancel: isDownloading && root.viewModel.canCancelDownload(modelData)
                    onSelectRequested: root.viewModel.select(modelData)
                    onDownloadRequested: root.viewModel.download(modelData)
                    onDeleteRequested: root.viewModel.deleteModel(modelData)
                    onCancelRequested: root.viewModel.cancelDownload(modelData)
                }
            }
        }
    }
    // One cloud provider: its key entry while one of its models is being set up, else that a key is
    // stored (with Remove Key), the last connection error and what connecting means.
    component KeyBox: Rectangle {
        id: box
        property var provider
        readonly property bool entryOpen: root.viewModel.keyEntryModel !== "" && root.viewModel.keyEntryProvider() === provider.id
        readonly property bool connecting: root.viewModel.keyEntryModel !== "" && root.viewModel.downloadingModels.indexOf(root.viewModel.keyEntryModel) >= 0
        readonly property bool hasKey: root.viewModel.providersWithKey.indexOf(provider.id) >= 0
        objectName: "keyBox:" + provider.id
        visible: hasKey || entryOpen
        Layout.fillWidth: true
        implicitHeight: visible ? keyColumn.implicitHeight + 16 : 0
        radius: 6
        color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.03)
        Accessible.role: Accessible.Grouping
        Accessible.name: qsTr("%1 API key").arg(provider.displayName)
        ColumnLayout {
            id: keyColumn
            anchors.left: parent.left; anchors.right: parent.right; anchors.top: parent.top
            anchors.leftMargin: 10; anchors.rightMargin: 10; anchors.topMargin: 8
            spacing: 8
            RowLayout {
                visible: box.entryOpen
                Layout.fillWidth: true
                spacing: 6
                TextField {
                    id: keyField
                    objectName: "keyField:" + box.provider.id
                    Layout.fillWidth: true
                    echoMode: TextInput.Password
                    placeholderText: qsTr("%1 API key (%2)").arg(box.provider.displayName).arg(box.provider.keyPlaceholder)
                    Accessible.name: qsTr("%1 API key").arg(box.provider.displayName)
                    inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                    text: root.draft(box.provider.id)
                    onTextEdited: root.setDraft(box.provider.id, text)
                    onAccepted: root.viewModel.saveKey(text)
                    font.pixelSize: 11
                }
                Button {
                    text: qsTr("Cancel"); Accessible.name: text; font.pixelSize: 11
                    onClicked: { root.viewModel.cancelKeyEntry(); root.setDraft(box.provider.id, "") }
                }
                Button {
                    objectName: "connectButton:" + box.provider.id
                    text: box.connecting ? qsTr("Checking\u2026") : qsTr("Connect"); Accessible.name: text; font.pixelSize: 11
                    enabled: !box.connecting && keyField.text.trim().length > 0
                    onClicked: root.viewModel.saveKey(keyField.text)
                }
            }
            Text {
                visible: box.entryOpen
                text: "<a href=\"" + box.provider.keyHelpURL + "\">" + qsTr("Get a %1 API key").arg(box.provider.displayName) + "</a>"
                font.pixelSize: 10; color: palette.windowText; linkColor: palette.link
                onLinkActivated: (link) => Qt.openUrlExternally(link)
            }
            RowLayout {
                visible: !box.entryOpen
                Layout.fillWidth: true
                spacing: 6
                SymbolIcon { name: "checkmark"; size: 10; color: palette.placeholderText }
                Text { objectName: "keySaved"; text: qsTr("%1 API key saved in the secret store").arg(box.provider.displayName); color: palette.windowText; font.pixelSize: 11 }
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "removeKey:" + box.provider.id
                    flat: true; text: qsTr("Remove Key"); font.pixelSize: 10
                    Accessible.name: qsTr("Remove the %1 API key").arg(box.provider.displayName)
                    contentItem: Text { text: parent.text; color: "#ff3b30"; font: parent.font }
                    onClicked: { root.removeKeyProvider = box.provider; removeKeyConfirm.open() }
                }
            }
            TextEdit {
                objectName: "remoteError"
                visible: root.viewModel.remoteError !== ""
                Layout.fillWidth: true
                text: root.viewModel.remoteError; textFormat: TextEdit.PlainText
                readOnly: true; selectByMouse: true; wrapMode: TextEdit.Wrap
                color: "#ff9500"; font.pixelSize: 10
            }
            Caption {
                text: qsTr("Recordings transcribed with a %1 model are uploaded to %1 and billed to your account there. Connecting checks the key, not the balance: an account without credit shows up as a failed transcription. Speaker names and voice recall stay on this computer.").arg(box.provider.displayName)
            }
        }
    }
}
