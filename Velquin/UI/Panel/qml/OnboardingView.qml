import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The first screen: welcome, the two permission switches and Continue.
Item {
    id: root
    required property var viewModel // OnboardingViewModel
    implicitWidth: 560
    implicitHeight: 540
    // The screen opens with the keyboard on Continue; Tab reaches the switches.
    onActiveFocusChanged: if (activeFocus && !continueButton.activeFocus) continueButton.forceActiveFocus()

    Rectangle { anchors.fill: parent; color: palette.window }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        ColumnLayout {
            Layout.fillWidth: true
            Layout.topMargin: 20; Layout.bottomMargin: 20; Layout.leftMargin: 24; Layout.rightMargin: 24
            spacing: 6
            Text { text: qsTr("Welcome to Velquin"); color: palette.windowText; font.pixelSize: 18; font.weight: Font.DemiBold; Layout.fillWidth: true; horizontalAlignment: Text.AlignHCenter }
            Text { text: qsTr("Let's set up a few things to get you started"); color: palette.placeholderText; font.pixelSize: 12; Layout.fillWidth: true; horizontalAlignment: Text.AlignHCenter }
        }
        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            ColumnLayout {
                width: parent.width
                spacing: 14
                Item { implicitHeight: 6 }
                Text { text: qsTr("PERMISSIONS"); color: palette.placeholderText; font.pixelSize: 11; font.weight: Font.Medium; Layout.leftMargin: 24 }
                ColumnLayout {
                    spacing: 10
                    Layout.leftMargin: 24; Layout.rightMargin: 24
                    Layout.fillWidth: true
                    PermissionCard {
                        objectName: "microphoneCard"
                        Layout.fillWidth: true
                        title: qsTr("Microphone Access")
                        description: qsTr("Required for recording and transcribing audio")
                        isEnabled: root.viewModel.isMicrophoneEnabled
                        onToggleRequested: (enabled) => root.viewModel.toggleMicrophone(enabled)
                    }
                    PermissionCard {
                        objectName: "meetingsCard"
                        Layout.fillWidth: true
                        title: qsTr("Auto Detect Meetings")
                        description: qsTr("Show the floating overlay when a meeting starts")
                        isEnabled: root.viewModel.isAutoDetectMeetingsEnabled
                        isExpandable: true
                        expandedContent: Component {
                            ColumnLayout {
                                spacing: 8
                                Row {
                                    spacing: 6
                                    PermissionRequirement { icon: "rectangle.on.rectangle"; text: qsTr("Window titles") }
                                    Text { text: qsTr("\u2014 to name meetings, nothing else is read"); color: palette.placeholderText; opacity: 0.7; font.pixelSize: 10 }
                                }
                                Text {
                                    objectName: "restartNote"
                                    visible: !root.viewModel.hasRequiredPermissions
                                    text: qsTr("Window titles can only be read in an X11 session (or through XWayland). If the switch stays off, turn it on again to see why.")
                                    color: Qt.rgba(1, 0.58, 0, 0.85); font.pixelSize: 10; wrapMode: Text.Wrap
                                    Layout.fillWidth: true; Layout.topMargin: 2
                                }
                            }
                        }
                        onToggleRequested: (enabled) => root.viewModel.toggleScreenRecording(enabled)
                    }
                }
                Item { implicitHeight: 6 }
            }
        }
        Button {
            id: continueButton
            objectName: "continueButton"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 16; Layout.bottomMargin: 16
            leftPadding: 20; rightPadding: 20; topPadding: 10; bottomPadding: 10
            text: qsTr("Continue")
            Accessible.name: text
            onClicked: root.viewModel.completeOnboarding()
            contentItem: Row {
                spacing: 6
                SymbolIcon { name: "arrow.right.circle.fill"; size: 12; color: palette.windowText; anchors.verticalCenter: parent.verticalCenter }
                Text { text: qsTr("Continue"); color: palette.windowText; font.pixelSize: 12; font.weight: Font.Medium; anchors.verticalCenter: parent.verticalCenter }
            }
            background: Rectangle {
                radius: height / 2
                color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.08)
                border.color: palette.mid; border.width: 0.5
                FocusRing {}
            }
        }
    }

    ErrorToast {
        objectName: "errorToast"
        shown: root.viewModel.showErrorToast
        title: qsTr("Error")
        message: root.viewModel.errorMessage
        onDismissed: root.viewModel.showErrorToast = false
    }
}
