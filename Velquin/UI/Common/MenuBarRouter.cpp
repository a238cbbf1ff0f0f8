#include "UI/Common/MenuBarRouter.h"

namespace velquin {

MenuBarRouter::MenuBarRouter(QObject* parent)
    : QObject(parent)
{
}

QString MenuBarRouter::screenName() const
{
    switch (m_route.screen) {
    case Screen::home:
        return QStringLiteral("home");
    case Screen::settings:
        return QStringLiteral("settings");
    case Screen::summary:
        return QStringLiteral("summary");
    }
    return QStringLiteral("home");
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
