import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velquin 1.0
import "qrc:/Velquin/Panel"

// The floating card: an offer to record a detected meeting, or the running recording.
Item {
    id: card
    required property QtObject overlay
    readonly property bool recording: overlay.kind === "recording"
    property bool confirming: false
    readonly property color accent: overlay.attention === "normal" ? "#e53935" : "#fb8c00"
    SystemPalette { id: system; colorGroup: SystemPalette.Active }
    palette.window: system.window
    palette.windowText: system.windowText
    palette.button: system.button
    palette.buttonText: system.buttonText
    implicitWidth: 274
    implicitHeight: 42

    Rectangle {
        id: background
        x: 6; y: 6
        width: 262; height: 30
        radius: 13
        color: Qt.rgba(palette.window.r, palette.window.g, palette.window.b, 0.94)
        border.width: card.overlay.attention === "normal" ? 0.5 : 1
        border.color: card.overlay.attention === "normal" ? Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.08)
                                                           : Qt.rgba(1, 0.55, 0, 0.6)
        clip: true

        // Dragging by any point of the card; a press that moves 3 px or less stays a click.
        MouseArea {
            anchors.fill: parent
            property point pressAt
            property bool dragging: false
            onPressed: (mouse) => { pressAt = Qt.point(mouse.x, mouse.y); dragging = false }
            onPositionChanged: (mouse) => {
                const dx = mouse.x - pressAt.x, dy = mouse.y - pressAt.y
                if (!dragging && Math.sqrt(dx * dx + dy * dy) > 3)
                    dragging = true
                if (dragging)
                    card.overlay.moveBy(dx, dy)
            }
            onReleased: if (dragging) { dragging = false; card.overlay.endDrag() }
            onCanceled: if (dragging) { dragging = false; card.overlay.endDrag() }
        }

        Rectangle {
            visible: !card.recording && card.overlay.dismissProgress > 0
            anchors.left: parent.left
            anchors.bottom: parent.bottom
            height: 1.5
            width: parent.width * Math.min(Math.max(card.overlay.dismissProgress, 0), 1)
            color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.28)
        }

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 10
            anchors.rightMargin: 10
            spacing: 8

            Image { source: "qrc:/icons/velquin.svg"; sourceSize: Qt.size(14, 14); Layout.preferredWidth: 14; Layout.preferredHeight: 14 }

            // The meeting offer.
            Label {
                visible: !card.recording
                text: qsTr("Meeting in %1").arg(card.overlay.appName)
                font.pixelSize: 11; font.weight: Font.Medium
                color: PanelStyle.secondaryText
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            RoundButton {
                visible: !card.recording
                objectName: "overlayStart"
                Accessible.name: qsTr("Start recording")
                ToolTip.text: Accessible.name
                Layout.preferredWidth: 18; Layout.preferredHeight: 18
                focusPolicy: Qt.NoFocus
                background: Rectangle { radius: 9; color: Qt.rgba(0.9, 0.22, 0.21, 0.9) }
                onClicked: card.overlay.start()
            }

            // The running recording.
            Rectangle {
                visible: card.recording
                width: 7; height: 7; radius: 3.5
                color: card.accent
                SequentialAnimation on opacity {
                    running: card.recording; loops: Animation.Infinite
                    NumberAnimation { to: 0.45; duration: 900; easing.type: Easing.InOutQuad }
                    NumberAnimation { to: 1; duration: 900; easing.type: Easing.InOutQuad }
                }
            }
            Row {
                visible: card.recording
                Layout.fillWidth: true
                Layout.minimumWidth: 28
                height: 12
                spacing: 2
                Accessible.name: qsTr("Audio level")
                Repeater {
                    model: 8
                    Rectangle {
                        width: 3
                        height: 12 * Math.max(0.18, Math.min(1, card.overlay.level * 8 - index * 0.5))
                        anchors.verticalCenter: parent.verticalCenter
                        radius: 1.5
                        color: card.accent
                    }
                }
            }
            Label {
                visible: card.recording
                text: card.overlay.durationLabel
                font.pixelSize: 11; font.weight: Font.Medium; font.family: "monospace"
                color: PanelStyle.primaryText
            }
            Label {
                visible: card.recording && card.overlay.attention !== "normal"
                text: card.overlay.attention === "meetingEnded" ? qsTr("Meeting ended") : qsTr("Silence")
                font.pixelSize: 10; font.weight: Font.Medium
                color: "#fb8c00"
            }
            RoundButton {
                visible: card.recording
                objectName: "overlayDiscard"
                // The desktop's delete icon, as the panel draws it, in the text colour.
                contentItem: Item {
                    SymbolIcon { anchors.centerIn: parent; name: "trash"; size: 11; color: PanelStyle.secondaryText }
                }
                background: Rectangle {
                    radius: 9
                    color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.12)
                }
                Accessible.name: qsTr("Discard recording")
                ToolTip.text: Accessible.name
                Layout.preferredWidth: 18; Layout.preferredHeight: 18
                focusPolicy: Qt.NoFocus
                onClicked: card.confirming = true
            }
            RoundButton {
                visible: card.recording
                objectName: "overlayStop"
                Accessible.name: qsTr("Stop recording")
                ToolTip.text: Accessible.name
                Layout.preferredWidth: 18; Layout.preferredHeight: 18
                focusPolicy: Qt.NoFocus
                background: Rectangle { radius: 9; color: Qt.rgba(0.9, 0.22, 0.21, 0.9) }
                contentItem: Rectangle { width: 6; height: 6; color: "white"; anchors.centerIn: parent }
                onClicked: card.overlay.stop()
            }
            RoundButton {
                objectName: "overlayHide"
                text: "×"
                font.pixelSize: 10
                Accessible.name: qsTr("Hide overlay — recording keeps running")
                ToolTip.text: Accessible.name
                Layout.preferredWidth: 16; Layout.preferredHeight: 16
                focusPolicy: Qt.NoFocus
                flat: true
                onClicked: card.overlay.dismiss()
            }
        }
    }

    // The discard confirmation, in place of the card's row.
    Rectangle {
        visible: card.confirming
        anchors.fill: background
        radius: 13
        color: palette.window
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 10
            anchors.rightMargin: 6
            spacing: 4
            Label {
                text: qsTr("Discard this recording?")
                font.pixelSize: 11; font.weight: Font.Medium
                color: PanelStyle.primaryText
                Layout.fillWidth: true
                Accessible.description: qsTr("This will stop and permanently delete the current recording.")
            }
            Button {
                objectName: "overlayConfirmDiscard"
                text: qsTr("Discard"); font.pixelSize: 10; Accessible.name: text
                focusPolicy: Qt.NoFocus
                onClicked: { card.confirming = false; card.overlay.discard() }
            }
            Button {
                text: qsTr("Cancel"); font.pixelSize: 10; Accessible.name: text
                focusPolicy: Qt.NoFocus
                onClicked: card.confirming = false
            }
        }
    }
}
