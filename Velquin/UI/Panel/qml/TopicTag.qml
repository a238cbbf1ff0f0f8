import QtQuick
import QtQuick.Controls.Basic

// A recording's topic as a small capsule; pressing it opens the topic menu.
AbstractButton {
    id: root
    property string recordingID
    property var store // TopicStore
    // The row passes its topic (so the tag redraws when the store's assignments change).
    property string topicID: ""
    property string topicName: ""
    property color topicColor: "transparent"
    signal createRequested()
    readonly property bool hasTopic: topicID !== ""

    leftPadding: 7; rightPadding: 7; topPadding: 3; bottomPadding: 3
    implicitWidth: content.implicitWidth + leftPadding + rightPadding
    implicitHeight: content.implicitHeight + topPadding + bottomPadding
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.ButtonMenu
    Accessible.name: hasTopic ? qsTr("Topic: %1").arg(topicName) : qsTr("Assign a topic")
    ToolTip.visible: hovered
    ToolTip.delay: 600
    ToolTip.text: Accessible.name
    onClicked: root.popupMenu()
    Keys.onReturnPressed: root.popupMenu()

    // Built the first time it opens: every row of the list has a tag.
    property Menu menu: null
    function popupMenu() {
        if (!menu)
            menu = menuComponent.createObject(root)
        menu.popup(root, 0, root.height)
    }

    background: Rectangle {
        radius: height / 2
        color: root.hasTopic ? Qt.rgba(root.topicColor.r, root.topicColor.g, root.topicColor.b, 0.15)
                             : Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.04)
        border.color: root.hasTopic ? Qt.rgba(root.topicColor.r, root.topicColor.g, root.topicColor.b, 0.45) : palette.mid
        border.width: root.visualFocus ? 2 : 0.5
    }
    contentItem: Row {
        id: content
        spacing: 4
        Rectangle { visible: root.hasTopic; width: 6; height: 6; radius: 3; color: root.topicColor; anchors.verticalCenter: parent.verticalCenter }
        SymbolIcon { visible: !root.hasTopic; name: "tag"; size: 9; color: palette.placeholderText; anchors.verticalCenter: parent.verticalCenter }
        Text {
            text: root.hasTopic ? root.topicName : qsTr("Topic")
            textFormat: Text.PlainText
            font.pixelSize: 10; font.weight: Font.Medium
            color: root.hasTopic ? palette.windowText : palette.placeholderText
            elide: Text.ElideRight
            width: Math.min(implicitWidth, 110)
        }
    }

    Component {
        id: menuComponent
        Menu {
            objectName: "topicMenu"
            Repeater {
                model: root.store ? root.store.topicsByName : []
                MenuItem {
                    required property var modelData
                    text: modelData.name + (modelData.id === root.topicID ? "  \u2713" : "")
                    onTriggered: root.store.assignTopic(modelData.id, root.recordingID)
                }
            }
            MenuSeparator { visible: root.hasTopic }
            MenuItem {
                text: qsTr("Remove Topic")
                visible: root.hasTopic
                height: visible ? implicitHeight : 0
                onTriggered: root.store.removeTopic(root.recordingID)
            }
            MenuSeparator {}
            MenuItem { text: qsTr("New Topic\u2026"); onTriggered: root.createRequested() }
        }
    }
}
