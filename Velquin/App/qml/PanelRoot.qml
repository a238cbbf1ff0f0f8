import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velquin 1.0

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

    Loader {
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
            Component.onCompleted: setSource("qrc:/Velquin/Panel/HomeView.qml", { viewModel: root.home, aboutComponent: about })
            onLoaded: item.forceActiveFocus()
        }
    }
    // What the home screen's information button shows: the version line and, when there is one, the
    // newer version with its page (nothing is downloaded here).
    Component {
        id: about
        ColumnLayout {
            spacing: 8
            Label { text: qsTr("Velquin"); font: PanelStyle.titleFont; color: PanelStyle.primaryText }
            Label {
                visible: root.updater && root.updater.availableVersion.length > 0
                color: PanelStyle.primaryText
                text: root.updater ? qsTr("Velquin %1 is available.").arg(root.updater.availableVersion) : ""
            }
            Button {
                visible: root.updater && root.updater.availableVersion.length > 0
                objectName: "openUpdatePage"
                text: qsTr("Open Download Page")
                Accessible.name: text
                onClicked: root.updater.openAvailablePage()
            }
        }
    }
    Component {
        id: onboarding
        Loader {
            focus: true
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
            Component.onCompleted: setSource("qrc:/Velquin/Recording/SummaryView.qml",
                { viewModel: root.summaryViewModel, recordingID: root.router.recordingID })
            onLoaded: item.forceActiveFocus()
            Connections { target: item; ignoreUnknownSignals: true; function onCloseRequested() { root.router.goHome() } }
        }
    }
}
