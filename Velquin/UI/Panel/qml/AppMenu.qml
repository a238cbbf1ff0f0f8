import QtQuick
import QtQuick.Controls.Basic
import "Focus.js" as Focus

// A menu as wide as its widest entry, so no entry is cut short. Arrows move through it, Enter
// chooses and Escape closes it; closed without its entry moving the keyboard elsewhere, it gives
// the keyboard back to the control that had it.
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

    property Item priorFocus: null
    property bool priorVisualFocus: false
    onAboutToShow: {
        const window = contentItem ? contentItem.Window : null
        priorFocus = window ? window.activeFocusItem : null
        priorVisualFocus = priorFocus !== null && priorFocus.visualFocus === true
    }
    onClosed: {
        const prior = priorFocus
        priorFocus = null
        if (!prior || !prior.visible || !prior.Window.window)
            return
        const now = prior.Window.activeFocusItem
        // Left where the closing put it: nowhere, the window itself, or still inside this menu.
        let inMenu = false
        for (let item = now; item; item = item.parent) {
            if (item === menu.contentItem)
                inMenu = true
        }
        if (now && now.parent !== null && !inMenu)
            return // an entry moved the keyboard on purpose
        Focus.giveFocus(prior, priorVisualFocus ? Qt.TabFocusReason : Qt.OtherFocusReason)
    }
}
