import QtQuick
import QtQuick.Controls.Basic

// A menu as wide as its widest entry, so no entry is cut short. Arrows move through it, Enter
// chooses and Escape closes it.
Menu {
    id: menu
    width: {
        let widest = 0
        for (let i = 0; i < count; ++i) {
            const entry = itemAt(i)
            if (entry && entry.visible)
                widest = Math.max(widest, entry.implicitWidth)
        }
        return Math.max(implicitBackgroundWidth + leftInset + rightInset, widest + leftPadding + rightPadding)
    }
}
