import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// One block of a Markdown summary: a heading, paragraph, list item, code, rule or table.
Item {
    id: root
    required property var block
    property real availableWidth: 400
    // Nesting deeper than a reader can follow stops indenting: the text keeps half the width.
    readonly property real indent: Math.min((block.depth || 0) * 16 + (block.quote || 0) * 12, availableWidth / 2)
    width: availableWidth
    implicitHeight: loader.item ? loader.item.implicitHeight + (block.kind === "heading" ? [0, 12, 8, 4, 0, 0, 0][block.level] : 4) : 0

    function openLink(link) {
        if (/^(https?|mailto):/i.test(link)) Qt.openUrlExternally(link)
    }
    readonly property string css: "<style>code { font-family: monospace; background-color: " + Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.08) + "; } a { color: " + palette.highlight + "; }</style>"

    Rectangle { // the bar of a block quote
        visible: (root.block.quote || 0) > 0
        x: 0; width: 3; height: root.implicitHeight; radius: 1.5
        color: Qt.rgba(palette.mid.r, palette.mid.g, palette.mid.b, 0.6)
    }
    Loader {
        id: loader
        x: root.indent
        y: root.block.kind === "heading" ? [0, 6, 4, 2, 0, 0, 0][root.block.level] : 2
        width: root.availableWidth - root.indent
        sourceComponent: root.block.kind === "heading" ? heading
            : root.block.kind === "item" ? item
            : root.block.kind === "code" ? code
            : root.block.kind === "rule" ? rule
            : root.block.kind === "table" ? table : paragraph
    }
    Component {
        id: heading
        TextEdit {
            readOnly: true; selectByMouse: true; wrapMode: Text.Wrap; textFormat: Text.RichText
            text: root.css + root.block.html
            font.pixelSize: [12, 16, 14, 13, 12, 12, 12][root.block.level]
            font.weight: root.block.level === 1 ? Font.Bold : root.block.level === 2 ? Font.DemiBold : root.block.level === 3 ? Font.Medium : Font.DemiBold
            color: palette.windowText
            Accessible.role: Accessible.Heading
            Accessible.name: getText(0, length)
            onLinkActivated: function (link) { root.openLink(link) }
        }
    }
    Component {
        id: paragraph
        TextEdit {
            readOnly: true; selectByMouse: true; wrapMode: Text.Wrap; textFormat: Text.RichText
            text: root.css + root.block.html
            font.pixelSize: 12; color: palette.placeholderText
            onLinkActivated: function (link) { root.openLink(link) }
        }
    }
    Component {
        id: item
        RowLayout {
            spacing: 6
            Text {
                Layout.alignment: Qt.AlignTop
                text: root.block.task === 1 ? "\u2611" : root.block.task === 0 ? "\u2610" : root.block.marker
                font.pixelSize: 12; color: palette.placeholderText
                Accessible.name: root.block.task === 1 ? qsTr("done") : root.block.task === 0 ? qsTr("to do") : ""
            }
            TextEdit {
                Layout.fillWidth: true
                readOnly: true; selectByMouse: true; wrapMode: Text.Wrap; textFormat: Text.RichText
                text: root.css + root.block.html
                font.pixelSize: 12; color: palette.placeholderText
                font.strikeout: false
                onLinkActivated: function (link) { root.openLink(link) }
            }
        }
    }
    Component {
        id: code
        Rectangle {
            implicitHeight: codeFlick.height + 12
            radius: 6
            color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.05)
            border.color: Qt.rgba(palette.mid.r, palette.mid.g, palette.mid.b, 0.3); border.width: 0.5
            // A long line scrolls sideways instead of running off the panel.
            Flickable {
                id: codeFlick
                objectName: "codeFlick"
                x: 8; y: 6
                width: parent.width - 16
                height: codeText.implicitHeight + (contentWidth > width ? 10 : 0)
                contentWidth: codeText.implicitWidth
                contentHeight: codeText.implicitHeight
                flickableDirection: Flickable.HorizontalFlick
                clip: true
                ScrollBar.horizontal: ScrollBar { policy: codeFlick.contentWidth > codeFlick.width ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff }
                TextEdit {
                    id: codeText
                    readOnly: true; selectByMouse: true; textFormat: Text.PlainText
                    text: root.block.text
                    font.family: "monospace"; font.pixelSize: 11
                    color: palette.windowText
                }
            }
        }
    }
    Component {
        id: rule
        Rectangle { implicitHeight: 1; color: Qt.rgba(palette.mid.r, palette.mid.g, palette.mid.b, 0.5) }
    }
    Component {
        id: table
        Rectangle {
            implicitHeight: grid.implicitHeight + 2
            color: "transparent"
            border.color: Qt.rgba(palette.mid.r, palette.mid.g, palette.mid.b, 0.5); border.width: 0.5
            radius: 4
            Accessible.role: Accessible.Table
            GridLayout {
                id: grid
                x: 1; y: 1; width: parent.width - 2
                columns: Math.max(1, root.block.columns)
                rowSpacing: 0; columnSpacing: 0
                Repeater {
                    model: (root.block.header || []).concat([].concat.apply([], root.block.rows || []))
                    Rectangle {
                        required property var modelData
                        required property int index
                        readonly property bool isHeader: index < (root.block.header || []).length
                        Layout.fillWidth: true; Layout.preferredWidth: 1
                        Layout.fillHeight: true
                        implicitHeight: cell.implicitHeight + 8
                        color: isHeader ? Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.05)
                             : (Math.floor(index / grid.columns) % 2 === 0 ? Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.02) : "transparent")
                        TextEdit {
                            id: cell
                            x: 6; y: 4; width: parent.width - 12
                            readOnly: true; selectByMouse: true; wrapMode: Text.Wrap; textFormat: Text.RichText
                            text: root.css + parent.modelData
                            font.pixelSize: 12; font.weight: parent.isHeader ? Font.DemiBold : Font.Normal
                            color: parent.isHeader ? palette.windowText : palette.placeholderText
                            horizontalAlignment: {
                                var a = root.block.align ? root.block.align[parent.index % grid.columns] : ""
                                return a === "right" ? TextEdit.AlignRight : a === "center" ? TextEdit.AlignHCenter : TextEdit.AlignLeft
                            }
                            onLinkActivated: function (link) { root.openLink(link) }
                        }
                    }
                }
            }
        }
    }
}
