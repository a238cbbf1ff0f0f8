#pragma once

#include <QColor>
#include <QObject>
#include <QQuickImageProvider>

class QQmlEngine;
class QJSEngine;

namespace velquin {

// Icons from the desktop's icon theme, by freedesktop names, for the screens. The user's theme
// applies; where it lacks an icon, the fallback theme (Adwaita, which the install commands put in
// place) supplies it. Symbolic icons are preferred and are recoloured, so they follow the light or
// dark palette like text does.
//
// QML asks for "image://themeicon/<colour>/<name>[,<fallback name>...]" (the colour as #aarrggbb);
// `ThemeIcons.source(names, colour)` builds that address.
class ThemeIconProvider : public QQuickImageProvider
{
public:
    ThemeIconProvider();
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

    // The first of `names` (comma separated) the themes have, as an image of `size` pixels filled
    // with `colour` where the icon is drawn; a null image when no theme has any of them.
    static QImage render(const QStringList& names, const QColor& colour, QSize size);
    // Whether the themes have an icon for one of `names`.
    static bool has(const QStringList& names);
};

// The singleton `ThemeIcons` (import Velquin 1.0): builds the image addresses, and adds the image
// provider to the engine that first asks for it.
class ThemeIcons : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    Q_INVOKABLE QString source(const QString& names, const QColor& colour) const;
    Q_INVOKABLE bool has(const QString& names) const;

    static ThemeIcons* create(QQmlEngine* engine, QJSEngine*);
    // Points the icon lookup at the fallback theme for icons the user's theme lacks. Called once
    // the application exists.
    static void useFallbackTheme();
};

} // namespace velquin
