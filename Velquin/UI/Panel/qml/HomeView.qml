import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velquin.Panel 1.0

// The panel's home: header, warnings, the recording card and the searchable, filterable list.
// A focus scope, so the record button has the keyboard when the screen gets it.
FocusScope {
    id: home
    required property var viewModel // VelquinViewModel
    property Component aboutComponent: null // the shell's About view
    readonly property var recording: viewModel.recording

    // View state.
    property string renamingID: ""
    property string renameDraft: ""
    property string pendingDeleteID: ""
    property string creatingTopicForRecordingID: ""
    property string topicDraft: ""
    property int topicColorIndex: 0

    implicitWidth: 560
    implicitHeight: 540
    // Each time the screen gets the keyboard, it starts on the record button; not when it is given
    // to a particular control (set meanwhile by whoever gives it: a row's rename, a menu closing).
    property bool focusDirected: false
    onActiveFocusChanged: if (activeFocus && !focusDirected && !recordButton.activeFocus) recordButton.forceActiveFocus()

    function beginTopicCreation(recordingID) {
        topicDraft = ""
        topicColorIndex = viewModel.topicStore.suggestedColorIndex()
        creatingTopicForRecordingID = recordingID
    }

    Rectangle { anchors.fill: parent; color: palette.window }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Header.
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: headerRow.implicitHeight + 20
            color: Qt.rgba(palette.window.r, palette.window.g, palette.window.b, 0.9)
            RowLayout {
                id: headerRow
                anchors.fill: parent; anchors.leftMargin: 14; anchors.rightMargin: 14
                spacing: 8
                Item {
                    implicitWidth: 34; implicitHeight: 34
                    SymbolIcon { anchors.centerIn: parent; visible: home.recording.isRecording; name: "record.circle.fill"; color: "#ff3b30"; size: 24 }
                    Rectangle {
                        anchors.fill: parent; visible: !home.recording.isRecording
                        radius: 8; color: palette.highlight
                        Text { anchors.centerIn: parent; text: "V"; color: palette.highlightedText; font.pixelSize: 18; font.bold: true }
                    }
                }
                ColumnLayout {
                    spacing: 1
                    Text { text: "Velquin"; color: palette.windowText; font.pixelSize: 14; font.bold: true }
                    Text {
                        objectName: "subtitle"
                        text: home.recording.isRecording ? "Recording \u2014 " + home.viewModel.formatDuration(home.recording.duration)
                              : home.recording.meetingDetected ? home.recording.detectedMeetingApp + " meeting detected" : "Idle"
                        textFormat: Text.PlainText
                        color: palette.placeholderText; font.pixelSize: 11
                    }
                }
                Item { Layout.fillWidth: true }
                IconButton {
                    objectName: "settingsButton"
                    symbol: "gearshape"; help: qsTr("Settings")
                    onClicked: home.viewModel.openSettings()
                }
                IconButton {
                    id: aboutButton
                    objectName: "aboutButton"
                    symbol: "info.circle"; help: qsTr("About Velquin")
                    onClicked: aboutPopup.open()
                    Popup {
                        id: aboutPopup
                        objectName: "aboutPopup"
                        y: aboutButton.height
                        x: aboutButton.width - width
                        padding: 16
                        focus: true
                        contentItem: Loader {
                            focus: true // the card's button gets the keyboard when it opens
                            sourceComponent: home.aboutComponent ? home.aboutComponent : defaultAbout
                            Component { id: defaultAbout; Text { text: "Velquin"; color: palette.windowText } }
                        }
                    }
                }
                IconButton {
                    objectName: "quitButton"
                    symbol: "power"; help: qsTr("Quit Velquin")
                    onClicked: Qt.quit()
                }
            }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: palette.mid; opacity: 0.5 }

    Column {
        id: controls
        Layout.fillWidth: true
            spacing: 12
            topPadding: 12
            bottomPadding: 4

            // Warnings.
            Repeater {
                model: home.viewModel.activeWarnings
                Rectangle {
                    required property var modelData
                    x: 12; width: home.width - 24
                    implicitHeight: warningRow.implicitHeight + 16
                    radius: 6; color: Qt.rgba(1, 0.58, 0, 0.08)
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: modelData.title + ". " + modelData.message
                    RowLayout {
                        id: warningRow
                        anchors.fill: parent; anchors.margins: 8
                        spacing: 8
                        SymbolIcon { name: "exclamationmark.triangle.fill"; size: 11; color: "#ff9500"; Layout.alignment: Qt.AlignTop }
                        ColumnLayout {
                            spacing: 2; Layout.fillWidth: true
                            Text { text: modelData.title; textFormat: Text.PlainText; color: palette.windowText; font.pixelSize: 11; font.weight: Font.Medium; Layout.fillWidth: true; wrapMode: Text.Wrap }
                            Text { text: modelData.message; textFormat: Text.PlainText; color: palette.placeholderText; font.pixelSize: 10; Layout.fillWidth: true; wrapMode: Text.Wrap }
                        }
                    }
                }
            }

            // Recording card.
            Rectangle {
                x: 12; width: home.width - 24
                implicitHeight: cardColumn.implicitHeight + 24
                radius: 8
                color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.04)
                border.color: Qt.rgba(palette.mid.r, palette.mid.g, palette.mid.b, 0.3); border.width: 0.5
                ColumnLayout {
                    id: cardColumn
                    anchors.left: parent.left; anchors.right: parent.right; anchors.top: parent.top; anchors.margins: 12
                    spacing: 10
                    RowLayout {
                        spacing: 14
                        Button {
                            id: recordButton
                            objectName: "recordButton"
                            focus: true // the panel opens with the keyboard on the record button
                            Layout.fillWidth: true
                            padding: 0
                            Accessible.name: home.recording.isRecording ? qsTr("Stop Recording") : qsTr("Start Recording")
                            onClicked: home.viewModel.toggleRecording()
                            background: Rectangle {
                                radius: 8
                                color: home.recording.isRecording ? Qt.rgba(1, 0.23, 0.19, 0.85) : palette.highlight
                                FocusRing { control: recordButton }
                            }
                            contentItem: RowLayout {
                                spacing: 8
                                Item { Layout.fillWidth: true }
                                SymbolIcon { name: home.recording.isRecording ? "stop.fill" : "record.circle.fill"; size: 14; color: "white" }
                                Text {
                                    text: home.recording.isRecording ? qsTr("Stop Recording") : qsTr("Start Recording")
                                    color: "white"; font.pixelSize: 13; font.weight: Font.DemiBold
                                }
                                AudioLevelMeter {
                                    objectName: "liveLevelMeter"
                                    visible: home.recording.isRecording
                                    implicitWidth: 60; implicitHeight: 14
                                    level: Math.max(home.recording.systemLevel, home.recording.microphoneLevel)
                                    color: "white"; barCount: 8; baselineFraction: 0.18
                                }
                                Item { Layout.fillWidth: true }
                            }
                            implicitHeight: 40
                        }
                        Button {
                            objectName: "discardButton"
                            visible: home.recording.isRecording
                            implicitWidth: 30; implicitHeight: 30
                            Accessible.name: qsTr("Discard recording")
                            ToolTip.visible: hovered; ToolTip.text: qsTr("Discard recording")
                            onClicked: discardDialog.open()
                            background: Rectangle {
                                radius: 15
                                color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.2)
                                FocusRing {}
                            }
                            contentItem: SymbolIcon { name: "trash"; size: 12; color: "white" }
                        }
                        Switch {
                            id: micSwitch
                            objectName: "microphoneSwitch"
                            enabled: !home.recording.isRecording
                            checked: home.viewModel.isMicrophoneEnabled
                            onToggled: home.viewModel.isMicrophoneEnabled = checked
                            text: qsTr("Microphone")
                            font.pixelSize: 12
                            Accessible.name: qsTr("Microphone")
                            indicator: ToggleIndicator { control: micSwitch }
                            contentItem: Row {
                                leftPadding: micSwitch.indicator.width + micSwitch.spacing
                                spacing: 4
                                opacity: micSwitch.enabled ? 1 : 0.5
                                SymbolIcon { name: home.viewModel.isMicrophoneEnabled ? "mic.fill" : "mic.slash"; size: 12; color: palette.windowText; anchors.verticalCenter: parent.verticalCenter }
                                Text { text: micSwitch.text; font: micSwitch.font; color: palette.windowText; anchors.verticalCenter: parent.verticalCenter }
                            }
                        }
                    }
                    Text {
                        objectName: "sourceProblem"
                        visible: home.recording.isRecording && home.recording.sourceProblem !== ""
                        text: home.recording.sourceProblem; textFormat: Text.PlainText
                        color: "#ff9500"; font.pixelSize: 10; wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
            }

            // Search bar and label filter.
            RowLayout {
                visible: home.viewModel.hasRecordings
                x: 12; width: home.width - 24
                spacing: 6
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: searchField.implicitHeight + 4
                    radius: 6
                    color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.04)
                    border.color: Qt.rgba(palette.mid.r, palette.mid.g, palette.mid.b, 0.3)
                    border.width: 0.5
                    FocusRing { control: searchField; shown: searchField.activeFocus; gap: 0 }
                    RowLayout {
                        anchors.fill: parent; anchors.leftMargin: 8; anchors.rightMargin: 8
                        spacing: 6
                        SymbolIcon { name: "magnifyingglass"; size: 11; color: palette.placeholderText }
                        TextField {
                            id: searchField
                            objectName: "searchField"
                            Layout.fillWidth: true
                            placeholderText: qsTr("Search transcripts")
                            font.pixelSize: 12
                            background: null
                            text: home.viewModel.searchQuery
                            onTextEdited: home.viewModel.searchQuery = text
                            onActiveFocusChanged: if (activeFocus) home.viewModel.prepareSearch()
                            Accessible.name: qsTr("Search transcripts")
                            Keys.onEscapePressed: home.viewModel.clearSearch()
                            Keys.onDownPressed: { list.currentIndex = 0; list.forceActiveFocus() }
                        }
                        IconButton {
                            visible: home.viewModel.trimmedSearchQuery !== ""
                            symbol: "xmark.circle.fill"; symbolSize: 11; help: qsTr("Clear search")
                            onClicked: { home.viewModel.clearSearch(); searchField.forceActiveFocus() }
                        }
                    }
                }
                IconButton {
                    id: filterButton
                    objectName: "filterButton"
                    visible: home.viewModel.topicStore.topics.length > 0
                    symbol: home.viewModel.selectedTopicID !== "" ? "line.3.horizontal.decrease.circle.fill" : "line.3.horizontal.decrease.circle"
                    symbolColor: home.viewModel.selectedTopicID !== "" ? palette.highlight : palette.placeholderText
                    help: qsTr("Filter by label")
                    menu: filterMenu
                    Accessible.role: Accessible.ButtonMenu
                    onClicked: filterMenu.popup(filterButton, 0, filterButton.height)
                    AppMenu {
                        id: filterMenu
                        ChoiceMenuItem {
                            text: qsTr("All")
                            chosen: home.viewModel.selectedTopicID === ""
                            onTriggered: home.viewModel.selectedTopicID = ""
                        }
                        MenuSeparator {}
                        Repeater {
                            model: home.viewModel.topicStore.topicsByName
                            ChoiceMenuItem {
                                required property var modelData
                                text: modelData.name
                                chosen: modelData.id === home.viewModel.selectedTopicID
                                onTriggered: home.viewModel.selectedTopicID = modelData.id
                            }
                        }
                    }
                }
            }

        }


        ListView {
            id: list
            objectName: "recordingsList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 2
            model: home.viewModel.hasRecordings ? home.viewModel.recordings : null
            keyNavigationEnabled: true
            activeFocusOnTab: false
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            Accessible.role: Accessible.List
            Accessible.name: qsTr("Recordings")

            header: Item {
                width: list.width
                implicitHeight: headerText.visible ? headerText.implicitHeight + 4 : 0
                // List header.
                Text {
                    id: headerText
                    width: list.width; topPadding: 4; leftPadding: 16
                    objectName: "listHeader"
                    visible: home.viewModel.hasRecordings && (!home.viewModel.filterActive || home.viewModel.recordings.count > 0)
                    text: home.viewModel.listHeader
                    color: palette.placeholderText; font.pixelSize: 11; font.weight: Font.Medium
                }
            }

            delegate: RecordingRow {
                viewModel: home.viewModel
                renaming: home.renamingID === recordingID
                renameDraft: home.renameDraft
                onRenameDraftEdited: (text) => home.renameDraft = text
                onRenameRequested: { home.renameDraft = applicationName; home.renamingID = recordingID }
                onRenameFinished: home.renamingID = ""
                onDeleteRequested: { home.pendingDeleteID = recordingID; deleteDialog.open() }
                onTopicCreationRequested: home.beginTopicCreation(recordingID)
            }

            footer: Item {
                width: list.width
                implicitHeight: emptyState.visible ? emptyState.implicitHeight + 48
                               : noMatch.visible ? noMatch.implicitHeight + 40 : 12
                Column {
                    id: emptyState
                    objectName: "emptyState"
                    visible: !home.viewModel.hasRecordings
                    anchors.centerIn: parent
                    spacing: 8
                    SymbolIcon { name: "waveform"; size: 28; color: palette.placeholderText; anchors.horizontalCenter: parent.horizontalCenter }
                    Text { text: qsTr("No recordings yet"); color: palette.placeholderText; font.pixelSize: 12; anchors.horizontalCenter: parent.horizontalCenter }
                    Text { text: qsTr("Tap Start Recording to capture system audio."); color: palette.placeholderText; font.pixelSize: 10; anchors.horizontalCenter: parent.horizontalCenter }
                }
                Column {
                    id: noMatch
                    objectName: "noMatch"
                    visible: home.viewModel.hasRecordings && home.viewModel.filterActive && home.viewModel.recordings.count === 0
                    anchors.centerIn: parent
                    spacing: 6
                    SymbolIcon { name: "magnifyingglass"; size: 22; color: palette.placeholderText; anchors.horizontalCenter: parent.horizontalCenter }
                    Text { text: home.viewModel.noMatchMessage; textFormat: Text.PlainText; color: palette.placeholderText; font.pixelSize: 11; anchors.horizontalCenter: parent.horizontalCenter }
                }
            }
        }
    }

    // New-topic overlay.
    Rectangle {
        objectName: "topicOverlay"
        anchors.fill: parent
        visible: home.creatingTopicForRecordingID !== ""
        color: Qt.rgba(0, 0, 0, 0.2)
        TapHandler { onTapped: home.creatingTopicForRecordingID = "" }
        NewTopicCard {
            anchors.centerIn: parent
            visible: parent.visible
            name: home.topicDraft
            onNameChanged: home.topicDraft = name
            colorIndex: home.topicColorIndex
            onColorIndexChanged: home.topicColorIndex = colorIndex
            paletteColors: home.viewModel.topicStore.paletteColors
            onCancelled: home.creatingTopicForRecordingID = ""
            onCreated: {
                home.viewModel.topicStore.createAndAssign(home.topicDraft, home.topicColorIndex, home.creatingTopicForRecordingID)
                home.creatingTopicForRecordingID = ""
            }
        }
    }

    ConfirmDialog {
        id: discardDialog
        objectName: "discardDialog"
        title: qsTr("Discard this recording?")
        message: qsTr("This will stop and permanently delete the current recording.")
        acceptText: qsTr("Discard"); destructive: true
        onAccepted: home.viewModel.discardRecording()
    }
    ConfirmDialog {
        id: deleteDialog
        objectName: "deleteDialog"
        title: qsTr("Delete recording?")
        message: qsTr("This will permanently remove the audio and transcript.")
        acceptText: qsTr("Delete"); destructive: true
        onAccepted: home.viewModel.requestDelete(home.pendingDeleteID)
        onClosed: home.pendingDeleteID = ""
    }
    ConfirmDialog {
        objectName: "micAlert"
        visible: home.viewModel.showMicPermissionAlert
        title: qsTr("Microphone access needed")
        message: qsTr("Velquin needs microphone permission to capture your voice. Enable it for Velquin in your sound settings, or record system audio only.")
        acceptText: qsTr("Open Sound Settings")
        otherText: qsTr("Record without mic")
        onAccepted: home.viewModel.openMicrophoneSettings()
        onOther: home.viewModel.recordWithoutMicrophone()
        onClosed: home.viewModel.showMicPermissionAlert = false
    }
    ConfirmDialog {
        objectName: "screenAlert"
        visible: home.viewModel.showScreenPermissionAlert
        title: qsTr("Window title access needed")
        message: qsTr("Velquin reads window titles to capture and name meetings. Allow it on your desktop, then quit and relaunch the app.")
        acceptText: qsTr("How to allow it")
        onAccepted: home.viewModel.openScreenRecordingSettings()
        onClosed: home.viewModel.showScreenPermissionAlert = false
    }
    ErrorToast {
        objectName: "errorToast"
        shown: home.viewModel.showErrorToast
        title: qsTr("Recording Error")
        message: home.viewModel.errorMessage
        onDismissed: home.viewModel.showErrorToast = false
    }
}
