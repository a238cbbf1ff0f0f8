#include "UI/Common/MenuBarRouter.h"

namespace velquin {

MenuBarRouter::MenuBarRouter(QObject* parent)
    : QObject(parent)
{
}

void MenuBarRouter::setRoute(Route route)
{
    // Only the summary screen carries an id.
    if (route.screen != Screen::summary)
        route.recordingID.reset();
    if (route == m_route)
        return;
    m_route = std::move(route);
    emit routeChanged();
}

} // namespace velquin
