import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The form that names a new topic and picks its colour; the host creates it.
Rectangle {
    id: root
    property string name: ""
    property int colorIndex: 0
    property var paletteColors: []
    signal cancelled()
    signal created()
    readonly property bool canCreate: name.trim().length > 0

    function submit() { if (canCreate) root.created() }

    width: 300
    implicitHeight: column.implicitHeight + 32
    radius: 10
    color: palette.window
    border.color: Qt.rgba(palette.mid.r, palette.mid.g, palette.mid.b, 0.4); border.width: 0.5
    Accessible.role: Accessible.Dialog
    Accessible.name: qsTr("New topic")
    Component.onCompleted: if (visible) nameField.forceActiveFocus()
    onVisibleChanged: if (visible) nameField.forceActiveFocus()

    ColumnLayout {
        id: column
        anchors.left: parent.left; anchors.right: parent.right; anchors.top: parent.top; anchors.margins: 16
        spacing: 12
        Text { text: qsTr("New topic"); color: palette.windowText; font.pixelSize: 13; font.weight: Font.DemiBold }
        TextField {
            id: nameField
            objectName: "topicNameField"
            Layout.fillWidth: true
            placeholderText: qsTr("Name")
            font.pixelSize: 12
            text: root.name
            onTextEdited: root.name = text
            Accessible.name: qsTr("Topic name")
            Keys.onReturnPressed: root.submit()
            Keys.onEnterPressed: root.submit()
            Keys.onEscapePressed: root.cancelled()
        }
        Row {
            spacing: 6
            Repeater {
                model: root.paletteColors
                AbstractButton {
                    required property var modelData
                    required property int index
                    width: 20; height: 20
                    focusPolicy: Qt.StrongFocus
                    Accessible.name: qsTr("Colour %1").arg(index + 1)
                    Accessible.checkable: true
                    Accessible.checked: root.colorIndex === index
                    onClicked: root.colorIndex = index
                    Keys.onEscapePressed: root.cancelled()
                    contentItem: Item {}
                    background: Item {
                        Rectangle { anchors.centerIn: parent; width: 16; height: 16; radius: 8; color: modelData }
                        Rectangle {
                            anchors.centerIn: parent; width: 20; height: 20; radius: 10; color: "transparent"
                            border.width: 1.5
                            border.color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b,
                                                  root.colorIndex === index ? 0.8 : 0)
                        }
                        FocusRing { baseRadius: 10 }
                    }
                }
            }
        }
        RowLayout {
            spacing: 8
            Item { Layout.fillWidth: true }
            Button { text: qsTr("Cancel"); onClicked: root.cancelled(); Accessible.name: text; Keys.onEscapePressed: root.cancelled() }
            Button {
                objectName: "createTopicButton"
                text: qsTr("Create"); enabled: root.canCreate; highlighted: true
                Accessible.name: text
                onClicked: root.submit()
            }
        }
    }
}
