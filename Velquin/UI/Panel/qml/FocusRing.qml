import QtQuick

// The keyboard's mark on a control: a ring drawn just outside it in the desktop's highlight colour.
// Outside, it lies on the window's background rather than on the control's own fill, so it stands
// out on a highlighted button or a switch that is on, in light and dark palettes alike.
// Place it in the control's background (or any item that covers the control).
Rectangle {
    // The control whose keyboard focus it shows: by default the item it sits in, or that item's
    // parent when it sits in a control's background.
    property Item control: parent && parent.visualFocus !== undefined ? parent : (parent ? parent.parent : null)
    property real gap: 2
    property real baseRadius: parent && parent.radius !== undefined ? parent.radius : 4
    anchors.fill: parent
    anchors.margins: -(gap + border.width)
    radius: baseRadius + gap + border.width
    color: "transparent"
    border.width: 2
    // The highlight colour, darkened on a light window and lightened on a dark one, so the ring
    // keeps a clear contrast with what lies around it.
    readonly property bool lightWindow: 0.2126 * palette.window.r + 0.7152 * palette.window.g + 0.0722 * palette.window.b > 0.5
    border.color: lightWindow ? Qt.darker(palette.highlight, 1.6) : Qt.lighter(palette.highlight, 1.35)
    // By default when the keyboard reached the control (Tab, Shift+Tab or a shortcut); a text field
    // shows it whenever it has the keyboard.
    property bool shown: control && control.visualFocus === true
    visible: shown
    Accessible.ignored: true
}
