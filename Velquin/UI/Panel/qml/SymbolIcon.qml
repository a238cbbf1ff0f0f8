import QtQuick

// A small symbol by name, drawn from glyphs every desktop font here has (no icon theme needed).
Item {
    id: root
    property string name
    property color color: palette.windowText
    property real size: 12
    property bool bold: false

    readonly property var glyphs: ({
        "gearshape": "\u2699", "record.circle.fill": "\u25CF", "stop.fill": "\u25A0", "trash": "\u232B",
        "mic.fill": "\u25C9", "mic.slash": "\u2298", "magnifyingglass": "\u2315", "xmark": "\u2715",
        "xmark.circle.fill": "\u2715", "exclamationmark.triangle.fill": "\u26A0", "gear": "\u2699",
        "line.3.horizontal.decrease.circle": "\u2630", "line.3.horizontal.decrease.circle.fill": "\u2630",
        "tag": "#", "waveform": "\u223F", "arrow.right.circle.fill": "\u2192", "checkmark": "\u2713",
        "rectangle.on.rectangle": "\u25AD", "chevron.left": "\u2039", "arrow.down.circle": "\u2193",
        "arrow.clockwise": "\u21BB", "doc.on.doc": "\u2750",
        "play.fill": "\u25B6", "pause.fill": "\u2016", "gobackward.15": "\u21BA", "goforward.15": "\u21BB",
        "pencil": "\u270E", "ellipsis.circle": "\u22EF", "person.wave.2": "\u263A", "calendar": "\u25A6",
        "chevron.up": "\u02C4", "chevron.down": "\u02C5", "doc.text": "\u2637", "text.quote": "\u201C",
        "square.and.arrow.up": "\u21EA", "arrow.clockwise.circle": "\u27F3", "text.badge.plus": "\u270D",
        "person.crop.circle.badge.questionmark": "\u2630"
    })

    implicitWidth: name === "info.circle" || name === "power" ? size * 1.15 : glyph.implicitWidth
    implicitHeight: size * 1.2
    Accessible.ignored: true

    Text {
        id: glyph
        anchors.centerIn: parent
        visible: root.name !== "info.circle" && root.name !== "power"
        text: root.glyphs[root.name] !== undefined ? root.glyphs[root.name] : ""
        color: root.color
        font.pixelSize: root.size
        font.bold: root.bold
    }
    // A circled "i".
    Rectangle {
        visible: root.name === "info.circle"
        anchors.centerIn: parent
        width: root.size; height: root.size; radius: width / 2
        color: "transparent"; border.color: root.color; border.width: 1.2
        Text { anchors.centerIn: parent; text: "i"; color: root.color; font.pixelSize: root.size * 0.7; font.bold: true }
    }
    // The power symbol: an open ring with a bar, drawn as a small vector image in the icon's colour
    // (no font here has the glyph, and a canvas may not have painted yet when the panel first shows).
    Image {
        visible: root.name === "power"
        anchors.centerIn: parent
        width: root.size; height: root.size
        sourceSize: Qt.size(Math.ceil(root.size * 2), Math.ceil(root.size * 2))
        source: visible ? "data:image/svg+xml;base64," + Qt.btoa(
            "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24' fill='none' stroke='rgb(" + Math.round(root.color.r * 255) + ","
            + Math.round(root.color.g * 255) + "," + Math.round(root.color.b * 255) + ")' stroke-opacity='"
            + root.color.a + "' stroke-width='2.4' stroke-linecap='round'><path d='M7.1 5.6A8.5 8.5 0 1 0 16.9 5.6'/>"
            + "<path d='M12 2.5V11'/></svg>") : ""
    }
}
