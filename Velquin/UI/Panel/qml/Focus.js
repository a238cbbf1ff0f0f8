.pragma library

// Gives `target` the keyboard. Screens that send an arriving keyboard to their default control
// (those with a `focusDirected` property) are told, for this move, that it is meant for `target`.
function giveFocus(target, reason) {
    const screens = []
    for (let item = target.parent; item; item = item.parent) {
        if (item.focusDirected !== undefined) {
            item.focusDirected = true
            screens.push(item)
        }
    }
    if (reason === undefined)
        target.forceActiveFocus()
    else
        target.forceActiveFocus(reason)
    for (const screen of screens)
        screen.focusDirected = false
}
