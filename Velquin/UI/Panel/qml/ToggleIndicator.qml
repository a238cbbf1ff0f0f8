import QtQuick
import QtQuick.Templates as T

// The track and knob of a switch, drawn from the window's palette so that "off" stays visible on a
// light background as well as a dark one, with a ring when the keyboard is on it.
Rectangle {
    id: track
    required property T.AbstractButton control
    readonly property color ink: control.palette.windowText

    implicitWidth: 36
    implicitHeight: 20
    x: control.leftPadding
    y: control.topPadding + (control.availableHeight - height) / 2
    radius: height / 2
    opacity: control.enabled ? 1 : 0.5
    color: control.checked ? control.palette.highlight : Qt.rgba(ink.r, ink.g, ink.b, 0.22)
    border.width: 1
    border.color: control.checked ? Qt.darker(control.palette.highlight, 1.15) : Qt.rgba(ink.r, ink.g, ink.b, 0.35)

    FocusRing { control: track.control }

    Rectangle {
        width: track.height - 4
        height: width
        radius: width / 2
        y: 2
        x: track.control.checked ? track.width - width - 2 : 2
        color: "white"
        border.width: 0.5
        border.color: Qt.rgba(0, 0, 0, 0.25)
        Behavior on x { NumberAnimation { duration: 120 } }
    }
}
