#include "UI/Common/PanelStyle.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>

namespace velquin {

namespace {

QPalette currentPalette()
{
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::palette()
                                                                        : QPalette();
}

QColor withAlpha(QColor color, double alpha)
{
    color.setAlphaF(float(color.alphaF() * alpha));
    return color;
}

// The palette has no separator role: the mid tone between window and text is what the desktop's
// own frames and lines use.
QColor separatorColor()
{
    return currentPalette().color(QPalette::Active, QPalette::Mid);
}

QVariantList toVariantList(const QList<QColor>& colors)
{
    QVariantList list;
    for (const QColor& color : colors)
        list.append(QVariant::fromValue(color));
    return list;
}

} // namespace

PanelStyle::PanelStyle()
{
    if (QCoreApplication* app = QCoreApplication::instance()) {
        moveToThread(app->thread());
        app->installEventFilter(this);
    }
}

PanelStyle& PanelStyle::instance()
{
    static PanelStyle* style = new PanelStyle(); // lives for the process, like the palette
    return *style;
}

bool PanelStyle::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange)
        emit paletteChanged();
    return QObject::eventFilter(watched, event);
}

QColor PanelStyle::primaryText()
{
    return currentPalette().color(QPalette::Active, QPalette::WindowText);
}

QColor PanelStyle::secondaryText()
{
    return currentPalette().color(QPalette::Active, QPalette::PlaceholderText);
}

QList<QColor> PanelStyle::clearGradient()
{
    return { QColor(Qt::transparent) };
}

QList<QColor> PanelStyle::separatorGradient()
{
    const QColor separator = separatorColor();
    return { withAlpha(separator, 0.4), withAlpha(separator, 0.2) };
}

QFont PanelStyle::titleFont()
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSizeF(14);
    font.setWeight(QFont::DemiBold);
    return font;
}

QVariantList PanelStyle::clearGradientStops() const
{
    return toVariantList(clearGradient());
}

QVariantList PanelStyle::separatorGradientStops() const
{
    return toVariantList(separatorGradient());
}

} // namespace velquin
