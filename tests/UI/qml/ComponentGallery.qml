import QtQuick
import QtQuick.Layouts
import "qrc:/Velquin/Panel"

// Every shared component once, for the screen test to measure and photograph.
Rectangle {
    width: 560; height: 540
    color: palette.window
    property bool alertPresented: true
    property bool presentedWhenDismissed: true

    Column {
        anchors.fill: parent; anchors.margins: 12
        spacing: 10
        BackHeader {
            objectName: "backHeader"
            width: 300
            title: "Settings"
            property int backs: 0
            onBack: backs++
        }
        Row {
            spacing: 8
            PillButton { objectName: "pillText"; text: "Close" }
            PillButton { objectName: "pillIcon"; text: "Close"; symbol: "xmark" }
            DownloadPillButton { objectName: "downloadHalf"; text: "Download"; isDownloading: true; downloadProgress: 0.5 }
            DownloadPillButton { objectName: "downloadOver"; text: "Download"; isDownloading: true; downloadProgress: 1.7 }
            DownloadPillButton { objectName: "downloadIdle"; text: "Download"; isDownloading: false; downloadProgress: 0.5 }
        }
        Row {
            spacing: 8
            SummaryActionButton { objectName: "actionShort"; text: "Go"; symbol: "doc.on.doc" }
            SummaryActionButton { text: "Copy Transcript"; symbol: "doc.on.doc"; isSecondary: true }
            PanelTabButton { text: "General"; isSelected: true }
            PanelTabButton { text: "Models"; isSelected: false }
        }
        Row {
            spacing: 10
            Repeater {
                model: [0, 0.001, 0.01, 0.1, 0.5, 1]
                Rectangle {
                    required property var modelData
                    required property int index
                    width: 64; height: 18; color: "#333"; radius: 3
                    AudioLevelMeter { objectName: "meter" + index; anchors.fill: parent; anchors.margins: 2; level: modelData; color: "white" }
                }
            }
            AudioLevelMeter { objectName: "meterNoBars"; width: 40; height: 14; barCount: 0; level: 1 }
        }
        WarningCard {
            objectName: "narrowCard"; containerWidth: 120
            warning: ({ title: "Narrow", message: "x", severity: 1 })
        }
        WarningCard {
            objectName: "wideCard"; containerWidth: 400
            warning: ({ title: "No summary model", message: "A long message that goes on and on so that it needs more than two lines in a card of this width, and is cut after the second line with an ellipsis at its end.", severity: 2 })
        }
        ActionableWarningCard {
            objectName: "actionCard"; containerWidth: 400
            warning: ({ title: "Window titles unavailable", message: "Meeting detection needs an X11 session.", severity: 0 })
            buttonText: "Open Settings"; buttonAction: function() {}
            footerText: "Velquin reads titles only to name meetings."
        }
        ActionableWarningCard {
            objectName: "noActionCard"; containerWidth: 400
            warning: ({ title: "Half a button", message: "Text but no action.", severity: 1 })
            buttonText: "Open Settings"
        }
        CenteredAlert {
            objectName: "alert"
            title: "API Key"
            isPresented: parent.parent.alertPresented
            onIsPresentedChanged: parent.parent.alertPresented = isPresented
            onDismissed: parent.parent.presentedWhenDismissed = parent.parent.alertPresented
            Text { text: "Enter your key."; color: palette.windowText }
        }
    }
}
