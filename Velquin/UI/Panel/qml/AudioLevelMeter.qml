import QtQuick

// Bars lit by a linear level (0 silence, 1 full scale): half on a -52...-6 dBFS scale, half linear.
Item {
    id: root
    property real level: 0
    property color color: "white"
    property int barCount: 8
    property real baselineFraction: 0.18

    readonly property real displayFraction: {
        if (!(level > 0))
            return 0
        var g = Math.min(1, Math.max(0, (20 * Math.log(level) / Math.LN10 + 52) / 46))
        return 0.5 * g + 0.5 * Math.min(level, 1)
    }
    function barLit(i) { return displayFraction * barCount - i > 0 }
    function barHeightFraction(i) {
        var c = Math.min(1, Math.max(0, displayFraction * barCount - i))
        return baselineFraction + (1 - baselineFraction) * c
    }

    Accessible.role: Accessible.ProgressBar
    Accessible.name: qsTr("Audio level")

    Row {
        anchors.fill: parent
        spacing: 2
        Repeater {
            model: Math.max(0, root.barCount)
            Rectangle {
                required property int index
                objectName: "bar" + index
                width: root.barCount > 0 ? (root.width - 2 * (root.barCount - 1)) / root.barCount : 0
                height: root.height * root.barHeightFraction(index)
                anchors.verticalCenter: parent.verticalCenter
                radius: 1
                color: root.color
                opacity: root.barLit(index) ? 0.9 : 0.3
                Behavior on height { NumberAnimation { duration: 100; easing.type: Easing.OutQuad } }
            }
        }
    }
}
