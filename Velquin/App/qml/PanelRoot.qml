import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velquin 1.0
import "qrc:/Velquin/Panel"

// The panel's root: onboarding until it is done, then the screen the router names.
Rectangle {
    id: root
    required property QtObject panel
    required property QtObject router
    required property QtObject recording
    required property QtObject updater
    required property QtObject home
    required property QtObject onboarding
    property QtObject summaryViewModel: null // the recording screen's view model
    property QtObject whisperModels
    property QtObject mlxModels
    property QtObject generalSettings
    property QtObject cloudPreferences
    property string buildNumber: "" // this build's number, when the build was given one
    // Set while the panel is first built in slices (the program's start): its first screen is
    // built in slices too, and the window opens once it is in place.
    property bool screensInSlices: false

    // The desktop's palette (light or dark) for every control, not the style's own button colours.
    SystemPalette { id: system; colorGroup: SystemPalette.Active }
    palette.window: system.window
    palette.windowText: system.windowText
    palette.base: system.base
    palette.alternateBase: system.alternateBase
    palette.text: system.text
    palette.placeholderText: system.placeholderText
    palette.button: system.button
    palette.buttonText: system.buttonText
    palette.light: system.light
    palette.midlight: system.midlight
    palette.mid: system.mid
    palette.dark: system.dark
    palette.shadow: system.shadow
    palette.highlight: system.highlight
    palette.highlightedText: system.highlightedText

    implicitWidth: 560
    implicitHeight: 540
    color: palette.window
    border.color: PanelStyle.separatorGradient.length > 0 ? PanelStyle.separatorGradient[0] : "transparent"
    border.width: 1

    // Escape closes the panel like a popover (an ordinary window without a tray stays).
    Keys.onEscapePressed: if (root.panel.hasTray) root.panel.close()

    // A change of route fades the new screen in (not the switch to or from onboarding).
    Connections {
        target: root.router
        function onRouteChanged() { if (root.panel.isOnboarded) routeFade.restart() }
    }
    NumberAnimation {
        id: routeFade
        objectName: "routeFade"
        target: screenLoader; property: "opacity"; from: 0; to: 1
        duration: 180; easing.type: Easing.InOutQuad
    }

    Loader {
        id: screenLoader
        objectName: "screenLoader"
        focus: true
        anchors.fill: parent
        // The home screen lays out its own edges; the simpler screens get a margin here.
        anchors.margins: sourceComponent === home || sourceComponent === onboarding || sourceComponent === summary
            || sourceComponent === settings ? 1 : 16
        sourceComponent: !root.panel.isOnboarded ? onboarding
            : root.router.screenName === "settings" ? settings
            : root.router.screenName === "summary" ? summary : home
    }

    Component {
        id: home
        Loader {
            focus: true
            asynchronous: root.screensInSlices
            Component.onCompleted: setSource("qrc:/Velquin/Panel/HomeView.qml", { viewModel: root.home, aboutComponent: about })
            onLoaded: item.forceActiveFocus()
        }
    }
    // The About card of the home screen's information button: version and build, what the update
    // check sends, and the check itself with its outcome (nothing is downloaded here).
    Component {
        id: about
        ColumnLayout {
            objectName: "aboutCard"
            spacing: 6
            // Set once a check asked for here has ended, so an empty outcome reads as "up to date".
            property bool checked: false
            Connections {
                target: root.updater
                function onCheckFinished() { checked = true }
            }
            Label { text: qsTr("Velquin"); font: PanelStyle.titleFont; color: PanelStyle.primaryText }
            Label {
                objectName: "aboutVersion"
                text: qsTr("Version: %1").arg(Qt.application.version !== "" ? Qt.application.version : "\u2014")
                textFormat: Text.PlainText; font.pixelSize: 11; color: PanelStyle.primaryText
            }
            Label {
                objectName: "aboutBuild"
                visible: root.buildNumber !== ""
                text: qsTr("Build: %1").arg(root.buildNumber)
                textFormat: Text.PlainText; font.pixelSize: 11; color: PanelStyle.secondaryText
            }
            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: palette.mid; opacity: 0.5 }
            Label {
                objectName: "aboutInstallationID"
                Layout.preferredWidth: 248 // the card is 280 wide with its padding
                text: qsTr("A random ID is used to count unique installations. It cannot be linked to you.")
                textFormat: Text.PlainText; wrapMode: Text.Wrap; font.pixelSize: 10; color: PanelStyle.secondaryText
            }
            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: palette.mid; opacity: 0.5 }
            // The panel's own buttons: the palette's colours and a focus ring.
            PillButton {
                objectName: "checkForUpdates"
                focus: true
                // Stays enabled while checking, so the keyboard stays on it (a second press is
                // ignored by the updater).
                enabled: root.updater !== null
                text: root.updater && root.updater.isChecking ? qsTr("Checking\u2026") : qsTr("Check for Updates\u2026")
                Accessible.name: qsTr("Check for Updates\u2026")
                onClicked: root.updater.checkForUpdates()
            }
            Label {
                objectName: "aboutUpdateResult"
                Layout.preferredWidth: 248
                visible: text !== ""
                text: !root.updater || root.updater.isChecking ? ""
                    : root.updater.lastError !== "" ? qsTr("The update check failed: %1").arg(root.updater.lastError)
                    : root.updater.availableVersion !== "" ? qsTr("Velquin %1 is available.").arg(root.updater.availableVersion)
                    : parent.checked ? qsTr("Velquin is up to date.") : ""
                color: root.updater && root.updater.lastError !== "" ? "#ff3b30" : PanelStyle.primaryText
                textFormat: Text.PlainText; wrapMode: Text.Wrap; font.pixelSize: 10
            }
            PillButton {
                visible: root.updater !== null && root.updater.availableVersion.length > 0 && !root.updater.isChecking
                objectName: "openUpdatePage"
                text: qsTr("Open Download Page")
                onClicked: root.updater.openAvailablePage()
            }
        }
    }
    Component {
        id: onboarding
        Loader {
            focus: true
            asynchronous: root.screensInSlices
            Component.onCompleted: setSource("qrc:/Velquin/Panel/OnboardingView.qml", { viewModel: root.onboarding })
            onLoaded: item.forceActiveFocus()
        }
    }
    // Built anew on each visit: the tab starts at General, and the Meeting Detection tab's view
    // model is made for this visit only.
    Component {
        id: settings
        Loader {
            id: settingsLoader
            focus: true
            asynchronous: root.screensInSlices
            Component.onCompleted: setSource("qrc:/Velquin/Settings/SettingsView.qml", {
                whisperModels: root.whisperModels, mlxModels: root.mlxModels, general: root.generalSettings,
                cloudPreferences: root.cloudPreferences, updaterManager: root.updater,
                meetingDetection: root.panel.makeMeetingDetectionSettings()
            })
            onLoaded: item.forceActiveFocus()
            Connections {
                target: settingsLoader.item
                function onCloseRequested() { root.router.goHome() }
            }
        }
    }
    Component {
        id: summary
        Loader {
            focus: true
            asynchronous: root.screensInSlices
            Component.onCompleted: setSource("qrc:/Velquin/Recording/SummaryView.qml",
                { viewModel: root.summaryViewModel, recordingID: root.router.recordingID })
            onLoaded: item.forceActiveFocus()
            Connections { target: item; ignoreUnknownSignals: true; function onCloseRequested() { root.router.goHome() } }
        }
    }
}
