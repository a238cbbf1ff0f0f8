import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velquin.Recording 1.0
import "qrc:/Velquin/Panel"

// One recording: its minutes and transcript, speakers, audio, processing progress and actions.
FocusScope {
    id: root
    required property QtObject viewModel
    property string recordingID: ""
    signal closeRequested()

    // The screen's own state.
    property bool isRenaming: false
    property string renameDraft: ""
    property bool showingInstructions: false
    property string instructionDraft: ""
    property string activeTab: "summary"
    property real lastSeekedTurnStart: -1
    property var speakersPanelOpen: undefined // undefined: automatic
    property bool namesChangedSinceSummary: false
    readonly property AudioPlaybackController playback: AudioPlaybackController {}

    readonly property var vm: viewModel
    readonly property bool hasTurns: vm.turnCount > 0
    readonly property bool transcriptShown: vm.trimmedTranscript !== ""
    readonly property string contentState: vm.isLoadingRecording ? "loading"
        : vm.errorMessage !== "" ? "error"
        : !vm.hasRecording ? "none"
        : vm.isRecording ? "recording"
        : vm.isProcessing ? "processing"
        : !vm.hasSummary && !vm.showsEarlierSummary ? "noSummary" : "summary"
    readonly property string headerTitle: vm.hasRecording && vm.title !== "" ? vm.title : qsTr("Summary")

    Rectangle { anchors.fill: parent; z: -1; color: palette.window }

    // Escape leaves the sheet or the rename first, else goes back (the header's back button).
    Keys.onEscapePressed: function (event) {
        if (showingInstructions) dismissInstructions()
        else if (isRenaming) cancelRename()
        else closeRequested()
    }

    // ----- Life cycle -----
    Component.onCompleted: {
        if (recordingID !== "") vm.load(recordingID); else vm.loadLatestRecording()
        vm.startRefreshTimer()
    }
    Component.onDestruction: leave()
    function leave() {
        resummarizeIfNamesChanged()
        playback.stop()
        vm.stopRefreshTimer()
    }
    onActiveTabChanged: if (activeTab === "summary") resummarizeIfNamesChanged()
    property string shownID: vm.recordingID
    onShownIDChanged: {
        // Another recording: its own panel, search and position; a rename in progress is left.
        speakersPanelOpen = undefined
        namesChangedSinceSummary = false
        resummarizeOnceStored = false
        vm.turns.query = ""
        lastSeekedTurnStart = -1
        isRenaming = false
    }

    function resummarizeIfNamesChanged() {
        if (!namesChangedSinceSummary) return
        namesChangedSinceSummary = false
        vm.requestResummarizeWithNames()
    }

    // ----- Speakers panel -----
    readonly property bool defaultSpeakersPanelOpen: vm.speakerRows.some(function (r) { return !r.hasName }) || vm.state !== 5
    readonly property bool isSpeakersPanelOpen: vm.speakerRows.length === 0 ? false
        : speakersPanelOpen !== undefined ? speakersPanelOpen : defaultSpeakersPanelOpen
    function toggleSpeakersPanel() {
        var wasOpen = isSpeakersPanelOpen
        speakersPanelOpen = !wasOpen
        if (wasOpen) resummarizeIfNamesChanged()
    }
    function speakerNamed(clusterID, name) {
        var others = vm.speakerRows.some(function (r) { return !r.hasName && r.clusterID !== clusterID })
        speakersPanelOpen = others
        // The last name given: the summary is written again once the names are stored.
        resummarizeOnceStored = !others
        vm.requestNameSpeaker(clusterID, name)
    }
    property bool resummarizeOnceStored: false
    Connections {
        target: root.vm
        // Only a name that was stored changes the summary's names; a refused one changes nothing.
        function onSpeakerNameStored(clusterID) {
            root.namesChangedSinceSummary = true
            if (!root.resummarizeOnceStored) return
            root.resummarizeOnceStored = false
            root.resummarizeIfNamesChanged()
        }
    }
    function closeSpeakersPanel() { speakersPanelOpen = false; resummarizeIfNamesChanged() }

    // ----- Rename, delete, instructions -----
    function startRename() { renameDraft = vm.title; isRenaming = true }
    function commitRename() {
        if (!isRenaming) return
        var text = renameDraft
        isRenaming = false
        vm.requestRename(text)
    }
    function cancelRename() { isRenaming = false }
    function openInstructions() { instructionDraft = ""; showingInstructions = true }
    function submitInstructions() { var text = instructionDraft; showingInstructions = false; vm.requestResummarize(text) }
    function dismissInstructions() { showingInstructions = false }
    Connections {
        target: root.vm
        function onDeleted(success) { if (success) root.closeRequested() }
    }
    ConfirmDialog {
        id: deleteConfirm
        objectName: "deleteConfirm"
        title: qsTr("Delete recording?")
        message: qsTr("This will permanently remove the audio and transcript.")
        acceptText: qsTr("Delete")
        destructive: true
        onAccepted: root.vm.requestDelete()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // ----- Header -----
        Item {
            Layout.fillWidth: true
            implicitHeight: 44
            BackHeader {
                id: header
                anchors.fill: parent
                visible: !root.isRenaming
                title: root.headerTitle
                focus: !root.isRenaming
                onBack: root.closeRequested()
                titleAccessory: IconButton {
                    objectName: "renameButton"
                    symbol: "pencil"; symbolSize: 11; help: qsTr("Rename")
                    enabled: root.vm.hasRecording
                    onClicked: root.startRename()
                }
                IconButton {
                    id: moreButton
                    objectName: "moreActions"
                    symbol: "ellipsis.circle"; symbolSize: 13; help: qsTr("More actions")
                    menu: moreMenu
                    onClicked: moreMenu.popup(moreButton, 0, moreButton.height)
                    Keys.onMenuPressed: moreMenu.popup(moreButton, 0, moreButton.height)
                }
            }
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 10; anchors.rightMargin: 10; anchors.topMargin: 8; anchors.bottomMargin: 4
                visible: root.isRenaming
                spacing: 8
                TextField {
                    id: renameField
                    objectName: "renameField"
                    Layout.fillWidth: true
                    placeholderText: qsTr("Recording name")
                    Accessible.name: qsTr("Recording name")
                    text: root.renameDraft
                    onTextEdited: root.renameDraft = text
                    font.pixelSize: 13; font.weight: Font.DemiBold
                    onVisibleChanged: if (visible) { text = root.renameDraft; forceActiveFocus(); selectAll() }
                    Keys.onReturnPressed: root.commitRename()
                    Keys.onEnterPressed: root.commitRename()
                    Keys.onEscapePressed: function (event) { root.cancelRename(); event.accepted = true }
                }
                Button { text: qsTr("Done"); Accessible.name: text; onClicked: root.commitRename() }
            }
        }
        Rectangle { Layout.fillWidth: true; Layout.leftMargin: 20; Layout.rightMargin: 20; implicitHeight: 1; color: Qt.rgba(palette.mid.r, palette.mid.g, palette.mid.b, 0.4) }

        // ----- Metadata -----
        RowLayout {
            visible: !root.vm.isLoadingRecording && root.vm.errorMessage === "" && root.vm.hasRecording
            Layout.fillWidth: true; Layout.leftMargin: 20; Layout.rightMargin: 20; Layout.topMargin: 6
            spacing: 5
            SymbolIcon { name: "calendar"; size: 10; color: palette.placeholderText }
            Text { objectName: "startDate"; text: root.vm.startDateText; font.pixelSize: 11; color: palette.placeholderText }
            Text { objectName: "durationText"; visible: root.vm.hasEndDate; text: "\u2022 " + root.vm.formatDuration(root.vm.durationSeconds); font.pixelSize: 11; color: palette.placeholderText }
            Text { visible: root.vm.speakerRows.length > 0; text: "\u2022"; font.pixelSize: 11; color: palette.placeholderText }
            AbstractButton {
                id: speakersToggle
                objectName: "speakersToggle"
                visible: root.vm.speakerRows.length > 0
                focusPolicy: Qt.StrongFocus
                Accessible.role: Accessible.Button
                Accessible.name: root.isSpeakersPanelOpen ? qsTr("Hide the speakers panel") : qsTr("Name the speakers in this recording")
                ToolTip.visible: hovered; ToolTip.delay: 500; ToolTip.text: Accessible.name
                onClicked: root.toggleSpeakersPanel()
                contentItem: Row {
                    spacing: 4
                    readonly property color ink: root.isSpeakersPanelOpen ? palette.highlight : palette.placeholderText
                    SymbolIcon { name: "person.wave.2"; size: 11; color: parent.ink; anchors.verticalCenter: parent.verticalCenter }
                    Text {
                        text: root.vm.speakersSummaryText(root.vm.speakerRows)
                        font.pixelSize: 11; color: parent.ink; anchors.verticalCenter: parent.verticalCenter
                    }
                    SymbolIcon { name: root.isSpeakersPanelOpen ? "chevron.up" : "chevron.down"; size: 9; color: parent.ink; anchors.verticalCenter: parent.verticalCenter }
                }
                background: Item { FocusRing {} }
            }
            Item { Layout.fillWidth: true }
        }

        // ----- The content -----
        Loader {
            id: content
            objectName: "content"
            Layout.fillWidth: true; Layout.fillHeight: true
            sourceComponent: ({ loading: loadingView, error: errorView, none: noRecordingView, recording: recordingView,
                                processing: processingView, noSummary: noSummaryView, summary: tabbedView })[root.contentState]
        }
    }

    Component {
        id: loadingView
        ColumnLayout {
            spacing: 12
            Item { Layout.fillHeight: true }
            BusyIndicator { Layout.alignment: Qt.AlignHCenter; scale: 0.8; running: true }
            Text { Layout.alignment: Qt.AlignHCenter; text: qsTr("Loading recording..."); font.pixelSize: 11; color: palette.placeholderText }
            Item { Layout.fillHeight: true }
        }
    }
    Component {
        id: errorView
        ColumnLayout {
            spacing: 12
            Item { Layout.fillHeight: true }
            SymbolIcon { Layout.alignment: Qt.AlignHCenter; name: "dialog-error,dialog-warning"; size: 36; color: Qt.rgba(0.85, 0.2, 0.2, 0.7) }
            Text {
                objectName: "errorText"
                Layout.fillWidth: true; Layout.leftMargin: 20; Layout.rightMargin: 20
                horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; textFormat: Text.PlainText
                text: root.vm.errorMessage; font.pixelSize: 12; color: palette.placeholderText
            }
            Item { Layout.fillHeight: true }
        }
    }
    Component {
        id: noRecordingView
        ColumnLayout {
            spacing: 12
            Item { Layout.fillHeight: true }
            SymbolIcon { Layout.alignment: Qt.AlignHCenter; name: "mic.slash"; size: 36; color: palette.placeholderText }
            Text { Layout.alignment: Qt.AlignHCenter; text: qsTr("No recordings found"); font.pixelSize: 12; color: palette.placeholderText }
            Item { Layout.fillHeight: true }
        }
    }
    Component {
        id: recordingView
        ColumnLayout {
            spacing: 12
            Item { Layout.fillHeight: true }
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                spacing: 6
                Rectangle { width: 6; height: 6; radius: 3; color: "#d93a30" }
                Text { text: qsTr("Recording in progress"); font.pixelSize: 11; font.weight: Font.Medium; color: palette.placeholderText }
            }
            Text {
                Layout.fillWidth: true; Layout.leftMargin: 20; Layout.rightMargin: 20
                horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap
                text: qsTr("The transcript and summary will be ready once the recording stops.")
                font.pixelSize: 12; color: palette.placeholderText
            }
            Item { Layout.fillHeight: true }
        }
    }
    Component {
        id: processingView
        ColumnLayout {
            spacing: 0
            ListView {
                id: processingList
                Layout.fillWidth: true; Layout.fillHeight: true
                clip: true
                model: 0
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                header: Column {
                    width: processingList.width
                    spacing: 16
                    topPadding: 12; bottomPadding: 12
                    ProcessingStatesCard {
                        objectName: "processingCard"
                        visible: root.vm.stage >= 0
                        x: 20; width: Math.max(parent.width - 40, 100)
                        viewModel: root.vm
                    }
                    SpeakersPanel { x: 20; width: parent.width - 40; screen: root }
                }
            }
            Loader { Layout.fillWidth: true; sourceComponent: playerSection; visible: root.vm.audioFileExists }
        }
    }
    Component {
        id: noSummaryView
        ColumnLayout {
            spacing: 0
            ColumnLayout {
                Layout.fillWidth: true; Layout.fillHeight: true
                spacing: 12
                Item { Layout.fillHeight: true }
                SymbolIcon { Layout.alignment: Qt.AlignHCenter; name: "dialog-warning"; size: 36; color: "#e08a00" }
                Text { objectName: "stateTitle"; Layout.alignment: Qt.AlignHCenter; text: root.vm.stateTitle; font.pixelSize: 14; font.weight: Font.Medium; color: palette.windowText }
                TextEdit {
                    visible: root.vm.recordingErrorMessage !== ""
                    Layout.fillWidth: true; Layout.leftMargin: 20; Layout.rightMargin: 20
                    readOnly: true; selectByMouse: true; wrapMode: Text.Wrap; textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignHCenter
                    text: root.vm.recordingErrorMessage; font.pixelSize: 11; color: palette.placeholderText
                }
                Item { Layout.fillHeight: true }
            }
            ListView { // only the speakers card
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(contentHeight, 220)
                interactive: contentHeight > height
                clip: true
                model: 0
                header: Item {
                    width: ListView.view ? ListView.view.width : 0
                    height: noSummarySpeakers.height
                    SpeakersPanel { id: noSummarySpeakers; x: 20; width: parent.width - 40; screen: root }
                }
            }
            Loader { Layout.fillWidth: true; sourceComponent: playerSection; visible: root.vm.audioFileExists }
            Loader { Layout.fillWidth: true; sourceComponent: actionBar }
        }
    }
    Component {
        id: tabbedView
        ColumnLayout {
            spacing: 0
            // A failed pass over a recording with earlier minutes: the failure, then those minutes.
            Rectangle {
                objectName: "failureBanner"
                visible: root.vm.hasFailed
                Layout.fillWidth: true; Layout.leftMargin: 20; Layout.rightMargin: 20; Layout.topMargin: 8
                implicitHeight: failureRow.implicitHeight + 16
                radius: 8
                color: Qt.rgba(0.88, 0.54, 0, 0.1)
                border.color: Qt.rgba(0.88, 0.54, 0, 0.5); border.width: 0.5
                RowLayout {
                    id: failureRow
                    anchors.fill: parent; anchors.margins: 8
                    spacing: 8
                    SymbolIcon { Layout.alignment: Qt.AlignTop; name: "exclamationmark.triangle.fill"; size: 14; color: "#e08a00" }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Text {
                            objectName: "failureTitle"
                            text: root.vm.stateTitle; font.pixelSize: 12; font.weight: Font.Medium; color: palette.windowText
                        }
                        TextEdit {
                            objectName: "failureText"
                            visible: root.vm.recordingErrorMessage !== ""
                            Layout.fillWidth: true
                            readOnly: true; selectByMouse: true; wrapMode: Text.Wrap; textFormat: Text.PlainText
                            text: root.vm.recordingErrorMessage; font.pixelSize: 11; color: palette.placeholderText
                        }
                        Text {
                            text: qsTr("The summary below is the earlier one.")
                            font.pixelSize: 11; color: palette.placeholderText
                        }
                    }
                }
            }
            RowLayout {
                visible: root.transcriptShown
                Layout.leftMargin: 20; Layout.rightMargin: 20; Layout.topMargin: 8; Layout.bottomMargin: 4
                spacing: 4
                PanelTabButton {
                    objectName: "summaryTab"
                    text: qsTr("Summary"); isSelected: root.activeTab === "summary"
                    onClicked: root.activeTab = "summary"
                }
                PanelTabButton {
                    objectName: "transcriptTab"
                    text: qsTr("Transcript"); isSelected: root.activeTab === "transcript"
                    onClicked: root.activeTab = "transcript"
                }
                Item { Layout.fillWidth: true }
            }
            // The transcript search, over the speaker turns or, without them, the whole text.
            Rectangle {
                visible: root.transcriptShown && root.activeTab === "transcript"
                Layout.fillWidth: true; Layout.leftMargin: 20; Layout.rightMargin: 20; Layout.bottomMargin: 4
                implicitHeight: searchRow.implicitHeight + 10
                radius: 8
                color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.04)
                border.color: palette.mid; border.width: 0.5
                FocusRing { control: searchField; shown: searchField.activeFocus; gap: 0 }
                RowLayout {
                    id: searchRow
                    anchors.fill: parent; anchors.leftMargin: 8; anchors.rightMargin: 8; anchors.topMargin: 5; anchors.bottomMargin: 5
                    spacing: 6
                    SymbolIcon { name: "magnifyingglass"; size: 11; color: palette.placeholderText }
                    TextField {
                        id: searchField
                        objectName: "transcriptSearch"
                        Layout.fillWidth: true
                        placeholderText: qsTr("Search transcript")
                        Accessible.name: qsTr("Search transcript")
                        font.pixelSize: 12
                        background: Item {}
                        text: root.vm.turns.query
                        onTextEdited: root.vm.turns.query = text
                        Keys.onEscapePressed: function (event) { if (text !== "") { clearSearch(); event.accepted = true } else event.accepted = false }
                        function clearSearch() { root.vm.turns.query = ""; forceActiveFocus() }
                    }
                    Text {
                        objectName: "resultCount"
                        visible: root.vm.turns.query !== ""
                        readonly property int found: root.hasTurns ? root.vm.turns.count : root.vm.turns.plainMatchCount
                        text: found === 1 ? qsTr("1 result") : qsTr("%1 results").arg(found)
                        font.pixelSize: 10; color: palette.placeholderText
                    }
                    IconButton {
                        visible: root.vm.turns.query !== ""
                        symbol: "xmark.circle.fill"; symbolSize: 11; help: qsTr("Clear search")
                        onClicked: searchField.clearSearch()
                    }
                }
            }
            Loader {
                Layout.fillWidth: true; Layout.fillHeight: true
                sourceComponent: root.activeTab === "transcript" && root.transcriptShown
                    ? (root.hasTurns ? turnsList : plainTranscript) : summaryList
            }
            Loader { Layout.fillWidth: true; sourceComponent: playerSection; visible: root.vm.audioFileExists }
            Loader { Layout.fillWidth: true; sourceComponent: actionBar }
        }
    }
    Component {
        id: summaryList
        ListView {
            id: list
            objectName: "summaryList"
            clip: true
            spacing: 4
            activeFocusOnTab: true
            keyNavigationEnabled: false
            Keys.onUpPressed: flick(0, 800)
            Keys.onDownPressed: flick(0, -800)
            Accessible.role: Accessible.Document
            Accessible.name: qsTr("Summary")
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            header: Column {
                width: list.width; topPadding: 12; bottomPadding: 8
                SpeakersPanel { x: 20; width: parent.width - 40; screen: root }
                // The speakers card opens and closes above the text: the text's start stays in view.
                // (Not while the list is still making this header: that would make it twice.)
                property bool made: false
                Component.onCompleted: made = true
                onHeightChanged: if (made && !list.moving) Qt.callLater(list.positionViewAtBeginning)
            }
            footer: Item { height: 72 }
            model: root.vm.summaryBlocks
            delegate: MarkdownBlock {
                required property var modelData
                x: 20
                block: modelData
                availableWidth: list.width - 40
            }
        }
    }
    Component {
        id: plainTranscript
        Flickable {
            clip: true
            contentHeight: plainText.implicitHeight + 84
            ScrollBar.vertical: ScrollBar {}
            TextEdit {
                id: plainText
                objectName: "plainTranscript"
                x: 20; y: 12; width: parent.width - 40
                readOnly: true; selectByMouse: true; wrapMode: Text.Wrap
                // While searching, the same text with every match marked.
                readonly property bool marking: root.vm.turns.query !== ""
                textFormat: marking ? Text.RichText : Text.PlainText
                text: marking ? root.vm.turns.plainHtml : root.vm.trimmedTranscript
                font.pixelSize: 12; color: palette.placeholderText
            }
        }
    }
    Component {
        id: turnsList
        ListView {
            id: turns
            objectName: "turnsList"
            clip: true
            spacing: 10
            activeFocusOnTab: true
            Accessible.role: Accessible.List
            Accessible.name: qsTr("Transcript")
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            model: root.vm.turns
            header: Column {
                width: turns.width; topPadding: 12; bottomPadding: 8
                property bool made: false
                Component.onCompleted: made = true
                onHeightChanged: if (made && !turns.moving && turns.contentY <= turns.originY + height) Qt.callLater(turns.positionViewAtBeginning)
                SpeakersPanel { x: 20; width: parent.width - 40; screen: root }
                Text {
                    visible: turns.count === 0
                    x: 20; width: parent.width - 40; topPadding: 8; bottomPadding: 8
                    text: qsTr("No turns match \"%1\"").arg(root.vm.turns.query); textFormat: Text.PlainText
                    font.pixelSize: 12; color: palette.placeholderText
                }
            }
            footer: Item { height: 72 }
            // Clearing the search brings back the turn being listened to.
            property string lastQuery: root.vm.turns.query
            Connections {
                target: root.vm.turns
                function onQueryChanged() {
                    var old = turns.lastQuery
                    turns.lastQuery = root.vm.turns.query
                    if (old === "" || root.vm.turns.query !== "") return
                    var target = root.lastSeekedTurnStart >= 0 ? root.lastSeekedTurnStart
                        : (root.playback.duration > 0 && root.playback.currentTime > 0 ? root.vm.turns.turnStartAt(root.playback.currentTime) : -1)
                    if (target < 0) return
                    var row = root.vm.turns.rowOfStart(target)
                    if (row >= 0) Qt.callLater(function () { turns.positionViewAtIndex(row, ListView.Center) })
                }
            }
            delegate: Rectangle {
                id: turnRow
                required property int index
                required property real start
                required property real end
                required property string timeText
                required property string label
                required property string html
                readonly property bool active: root.playback.duration > 0 && start <= root.playback.currentTime && root.playback.currentTime < end
                readonly property bool canSeek: root.vm.audioFileExists
                x: 14; width: turns.width - 28
                implicitHeight: turnLayout.implicitHeight + 6
                radius: 6
                color: active ? Qt.rgba(palette.highlight.r, palette.highlight.g, palette.highlight.b, 0.08) : "transparent"
                function seek() {
                    if (!canSeek) return
                    root.playback.playFrom(start)
                    root.lastSeekedTurnStart = start
                }
                TapHandler { onTapped: turnRow.seek() }
                RowLayout {
                    id: turnLayout
                    x: 6; y: 3; width: parent.width - 12
                    spacing: 8
                    AbstractButton {
                        Layout.alignment: Qt.AlignTop
                        Layout.preferredWidth: 38
                        enabled: turnRow.canSeek
                        focusPolicy: Qt.StrongFocus
                        Accessible.role: Accessible.Button
                        Accessible.name: qsTr("Play from %1").arg(turnRow.timeText)
                        ToolTip.visible: hovered && turnRow.canSeek; ToolTip.delay: 500; ToolTip.text: qsTr("Play from %1").arg(turnRow.timeText)
                        onClicked: turnRow.seek()
                        contentItem: Text {
                            text: turnRow.timeText; horizontalAlignment: Text.AlignRight
                            font.pixelSize: 10; font.weight: Font.Medium
                            color: turnRow.active ? palette.highlight : palette.placeholderText
                        }
                        background: Item { FocusRing {} }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 1
                        Text {
                            visible: turnRow.label !== ""
                            text: turnRow.label; textFormat: Text.PlainText
                            font.pixelSize: 10; font.weight: Font.DemiBold
                            color: turnRow.active ? palette.highlight : palette.placeholderText
                        }
                        TextEdit {
                            Layout.fillWidth: true
                            readOnly: true; selectByMouse: true; wrapMode: Text.Wrap; textFormat: Text.RichText
                            text: turnRow.html
                            font.pixelSize: 12
                            color: turnRow.active ? palette.windowText : palette.placeholderText
                        }
                    }
                }
            }
        }
    }
    Component {
        id: playerSection
        Column {
            Rectangle { width: parent.width; height: 1; color: Qt.rgba(palette.mid.r, palette.mid.g, palette.mid.b, 0.4) }
            AudioPlayerBar {
                objectName: "playerBar"
                width: parent.width
                url: root.vm.audioURL
                controller: root.playback
                formatter: root.vm
            }
        }
    }
    Component {
        id: actionBar
        Column {
            Rectangle { width: parent.width; height: 1; color: Qt.rgba(palette.mid.r, palette.mid.g, palette.mid.b, 0.4) }
            Rectangle {
                width: parent.width
                implicitHeight: bar.implicitHeight + 16
                color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.02)
                RowLayout {
                    id: bar
                    anchors.fill: parent; anchors.leftMargin: 12; anchors.rightMargin: 12; anchors.topMargin: 8; anchors.bottomMargin: 8
                    spacing: 8
                    SummaryActionButton { objectName: "copySummary"; visible: root.vm.hasSummary; text: qsTr("Copy Summary"); symbol: "doc.on.doc"; onClicked: root.vm.copySummary() }
                    SummaryActionButton { objectName: "copyTranscript"; visible: root.vm.hasTranscript; text: qsTr("Copy Transcript"); symbol: "text.quote"; onClicked: root.vm.copyTranscript() }
                    Item { Layout.fillWidth: true }
                    SummaryActionButton {
                        objectName: "retryButton"
                        visible: root.vm.hasFailed
                        text: root.vm.state === 7 ? qsTr("Retry Summary") : qsTr("Retry")
                        symbol: "arrow.clockwise"
                        onClicked: root.vm.requestRetry()
                    }
                }
            }
        }
    }

    // ----- The "More actions" menu -----
    AppMenu {
        id: moreMenu
        objectName: "moreMenu"
        MenuItem { visible: root.vm.hasTranscript; height: visible ? implicitHeight : 0; text: qsTr("Copy Transcript"); onTriggered: root.vm.copyTranscript() }
        MenuItem { visible: root.vm.hasSummary; height: visible ? implicitHeight : 0; text: qsTr("Copy Summary"); onTriggered: root.vm.copySummary() }
        MenuSeparator { visible: root.vm.hasTranscript || root.vm.hasSummary; height: visible ? implicitHeight : 0 }
        MenuItem { objectName: "exportItem"; visible: root.vm.audioFileExists; height: visible ? implicitHeight : 0; text: qsTr("Export Audio\u2026"); onTriggered: root.vm.exportAudio() }
        MenuSeparator { visible: root.vm.audioFileExists && !root.vm.isRecording; height: visible ? implicitHeight : 0 }
        // Nothing that processes or removes the audio while it is still being recorded.
        MenuItem { visible: root.vm.audioFileExists && !root.vm.isRecording; height: visible ? implicitHeight : 0; text: qsTr("Re-transcribe Audio"); onTriggered: root.vm.requestRetranscribe() }
        MenuItem {
            objectName: "retryItem"
            visible: root.vm.hasRecording && !root.vm.isRecording; height: visible ? implicitHeight : 0
            text: root.vm.state === 7 ? qsTr("Retry Summary") : root.vm.state === 6 ? qsTr("Retry Processing") : qsTr("Re-summarize")
            onTriggered: root.vm.requestRetry()
        }
        MenuItem { visible: root.vm.hasTranscript && !root.vm.isRecording; height: visible ? implicitHeight : 0; text: qsTr("Re-summarize with Instructions\u2026"); onTriggered: root.openInstructions() }
        MenuSeparator { visible: root.vm.hasRecording && !root.vm.isRecording; height: visible ? implicitHeight : 0 }
        MenuItem {
            objectName: "deleteItem"
            visible: root.vm.hasRecording && !root.vm.isRecording; height: visible ? implicitHeight : 0
            text: qsTr("Delete\u2026")
            onTriggered: deleteConfirm.open()
        }
    }

    // ----- Re-summarise with instructions -----
    Rectangle {
        anchors.fill: parent
        visible: opacity > 0
        opacity: root.showingInstructions ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 150 } }
        color: Qt.rgba(0, 0, 0, 0.2)
        z: 50
        TapHandler { onTapped: root.dismissInstructions() }
        Rectangle {
            anchors.centerIn: parent
            width: Math.min(360, parent.width - 40)
            implicitHeight: sheet.implicitHeight + 32
            radius: 10
            color: palette.window
            border.color: Qt.rgba(palette.mid.r, palette.mid.g, palette.mid.b, 0.4); border.width: 0.5
            TapHandler {} // taps on the card stay on it
            ColumnLayout {
                id: sheet
                anchors.fill: parent; anchors.margins: 16
                spacing: 12
                Keys.onEscapePressed: root.dismissInstructions()
                Text { text: qsTr("Re-summarize with instructions"); font.pixelSize: 13; font.weight: Font.DemiBold; color: palette.windowText }
                Text {
                    Layout.fillWidth: true; wrapMode: Text.Wrap
                    text: qsTr("Add guidance for a fresh summary: correct attendee names, focus areas, or wording. The existing transcript is reused; only the summary is regenerated.")
                    font.pixelSize: 11; color: palette.placeholderText
                }
                Text { text: qsTr("Instructions"); font.pixelSize: 11; font.weight: Font.Medium; color: palette.windowText }
                ScrollView {
                    Layout.fillWidth: true; Layout.preferredHeight: 120
                    TextArea {
                        id: instructionsField
                        objectName: "instructionsField"
                        wrapMode: TextArea.Wrap
                        placeholderText: qsTr("e.g. The attendees are Dora Venn and Kit Sorn. Focus on the pricing decisions.")
                        Accessible.name: qsTr("Instructions")
                        text: root.instructionDraft
                        onTextChanged: root.instructionDraft = text
                        Keys.onEscapePressed: root.dismissInstructions()
                        background: Rectangle {
                            radius: 6; color: palette.base; border.color: palette.mid; border.width: 0.5
                            FocusRing { control: instructionsField; shown: instructionsField.activeFocus; gap: 0 }
                        }
                    }
                }
                RowLayout {
                    spacing: 8
                    Item { Layout.fillWidth: true }
                    Button { text: qsTr("Cancel"); Accessible.name: text; onClicked: root.dismissInstructions() }
                    Button {
                        objectName: "resummarizeButton"
                        text: qsTr("Re-summarize"); Accessible.name: text
                        enabled: root.instructionDraft.trim() !== ""
                        onClicked: root.submitInstructions()
                    }
                }
            }
        }
        onVisibleChanged: if (visible && root.showingInstructions) instructionsField.forceActiveFocus()
    }

    // ----- Messages -----
    Rectangle {
        objectName: "copiedToast"
        anchors.horizontalCenter: parent.horizontalCenter
        y: root.vm.showingCopiedToast ? 8 : -height - 8
        visible: root.vm.showingCopiedToast
        z: 60
        width: toastText.implicitWidth + 45; height: toastText.implicitHeight + 14
        radius: height / 2
        color: "#2e9e4a"
        Accessible.role: Accessible.AlertMessage
        Accessible.name: toastText.text
        Row {
            anchors.centerIn: parent
            spacing: 5
            SymbolIcon { name: "checkmark"; size: 12; color: "white"; anchors.verticalCenter: parent.verticalCenter }
            Text { id: toastText; text: qsTr("Copied to clipboard"); color: "white"; font.pixelSize: 12; font.weight: Font.Medium }
        }
    }
    // An export of the audio under way, then done (the program asks where through the desktop's
    // own save dialog).
    Rectangle {
        objectName: "exportStatus"
        anchors.horizontalCenter: parent.horizontalCenter
        y: 8
        visible: root.vm.exportStatus !== ""
        z: 60
        width: Math.min(parent.width - 24, exportColumn.implicitWidth + 28)
        height: exportColumn.implicitHeight + 14
        radius: 10
        color: root.vm.isExporting ? palette.window : "#2e9e4a"
        border.width: root.vm.isExporting ? 1 : 0
        border.color: palette.mid
        Accessible.role: Accessible.AlertMessage
        Accessible.name: root.vm.exportStatus
        ColumnLayout {
            id: exportColumn
            anchors.centerIn: parent
            width: parent.width - 28
            spacing: 4
            Text {
                Layout.fillWidth: true
                text: root.vm.exportStatus
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
                horizontalAlignment: Text.AlignHCenter
                color: root.vm.isExporting ? palette.windowText : "white"
                font.pixelSize: 12; font.weight: Font.Medium
            }
            ProgressBar {
                objectName: "exportProgress"
                visible: root.vm.isExporting
                Layout.fillWidth: true
                Layout.preferredWidth: 220
                from: 0; to: 1
                value: root.vm.exportProgress
            }
        }
    }
    // An action that failed is said here; the recording stays on screen.
    Rectangle {
        objectName: "actionMessage"
        visible: root.vm.actionMessage !== ""
        anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom; anchors.margins: 12
        z: 60
        height: messageRow.implicitHeight + 16
        radius: 8
        color: "#d93a30"
        Accessible.role: Accessible.AlertMessage
        Accessible.name: root.vm.actionMessage
        RowLayout {
            id: messageRow
            anchors.fill: parent; anchors.margins: 8
            Text { Layout.fillWidth: true; text: root.vm.actionMessage; textFormat: Text.PlainText; wrapMode: Text.Wrap; color: "white"; font.pixelSize: 12 }
            Button { objectName: "dismissMessage"; text: qsTr("Dismiss"); Accessible.name: text; onClicked: root.vm.dismissActionMessage() }
        }
    }
}
