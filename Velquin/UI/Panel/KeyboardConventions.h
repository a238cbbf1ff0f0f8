#pragma once

namespace velquin {

// The desktop's keyboard rules for every Qt Quick window of the program, installed once on the
// application:
// - Enter and Return activate the focused button (as Space does) when the button itself does
//   nothing with them;
// - Tab and Shift+Tab move the focus out of a multi-line text area instead of typing a tab into it;
// - a control that Tab reaches inside a scrolling area is scrolled into view.
// Safe to call more than once; needs the application object.
void installKeyboardConventions();

} // namespace velquin
