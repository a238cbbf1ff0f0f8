#pragma once

namespace velquin {

// Makes the panel's view models known to QML (import Velquin.Panel 1.0) and the shared style as the
// singleton PanelStyle (import Velquin 1.0). Screens are at "qrc:/Velquin/Panel/<Name>.qml".
// Safe to call more than once.
void registerPanelQmlTypes();

} // namespace velquin
