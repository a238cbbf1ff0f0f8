#pragma once

namespace velquin {

// Makes the panel's view models known to QML (import Velquin.Panel 1.0), and the shared style and
// the desktop's icons as the singletons PanelStyle and ThemeIcons (import Velquin 1.0). Screens are
// at "qrc:/Velquin/Panel/<Name>.qml". Also installs the keyboard conventions every screen follows. Safe to call more than once.
void registerPanelQmlTypes();

} // namespace velquin
