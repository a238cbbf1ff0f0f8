import QtQuick
import Velquin 1.0

// A small icon from the desktop's icon theme, in the colour given (so it follows the palette).
// `name` is either one of the screens' names below or a freedesktop icon name; each screen name
// lists the freedesktop names to try, the most fitting first.
Item {
    id: root
    property string name
    property color color: palette.windowText
    property real size: 12

    readonly property var themeNames: ({
        "gearshape": "emblem-system,preferences-system", "gear": "emblem-system,preferences-system",
        "record.circle.fill": "media-record", "stop.fill": "media-playback-stop",
        "trash": "user-trash,edit-delete",
        "mic.fill": "audio-input-microphone", "mic.slash": "microphone-sensitivity-muted,microphone-disabled,audio-input-microphone",
        "magnifyingglass": "edit-find,system-search",
        "xmark": "window-close", "xmark.circle.fill": "edit-clear,window-close",
        "exclamationmark.triangle.fill": "dialog-warning",
        "line.3.horizontal.decrease.circle": "view-filter,view-list",
        "line.3.horizontal.decrease.circle.fill": "view-filter,view-list",
        "tag": "tag,bookmark-new", "waveform": "audio-x-generic",
        "arrow.right.circle.fill": "go-next", "checkmark": "object-select",
        "rectangle.on.rectangle": "window-restore", "chevron.left": "go-previous",
        "arrow.down.circle": "folder-download,document-save",
        "arrow.clockwise": "view-refresh", "arrow.clockwise.circle": "view-refresh",
        "doc.on.doc": "edit-copy",
        "play.fill": "media-playback-start", "pause.fill": "media-playback-pause",
        "gobackward.15": "media-seek-backward", "goforward.15": "media-seek-forward",
        "pencil": "document-edit", "ellipsis.circle": "view-more,view-more-horizontal",
        "person.wave.2": "system-users,avatar-default", "calendar": "x-office-calendar",
        "chevron.up": "go-up", "chevron.down": "go-down",
        "doc.text": "text-x-generic", "text.quote": "insert-text,text-x-generic",
        "square.and.arrow.up": "document-send,document-save", "text.badge.plus": "document-new",
        "person.crop.circle.badge.questionmark": "dialog-question",
        "info.circle": "dialog-information", "power": "system-shutdown"
    })
    readonly property string resolvedNames: themeNames[name] !== undefined ? themeNames[name] : name

    implicitWidth: size
    implicitHeight: size
    Accessible.ignored: true

    Image {
        id: image
        objectName: "themeIcon"
        anchors.centerIn: parent
        width: root.size; height: root.size
        // Drawn at the screen's pixel density, so it stays sharp on a scaled desktop.
        sourceSize: Qt.size(Math.ceil(root.size * Screen.devicePixelRatio), Math.ceil(root.size * Screen.devicePixelRatio))
        source: root.name !== "" ? ThemeIcons.source(root.resolvedNames, root.color) : ""
        smooth: true
        cache: true
    }
}
