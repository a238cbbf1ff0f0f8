#pragma once

#include <QColor>
#include <QFont>
#include <QList>
#include <QObject>
#include <QVariantList>

namespace velquin {

// The shared look of the panel's screens: two text colours, two top-to-bottom gradients for card
// fills and borders, and the title font. Colours follow the desktop's palette (light or dark) and
// change with it. Screens read it in QML as the singleton `PanelStyle` (import Velquin 1.0).
class PanelStyle : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QColor primaryText READ primaryText NOTIFY paletteChanged)
    Q_PROPERTY(QColor secondaryText READ secondaryText NOTIFY paletteChanged)
    // Gradient stops, evenly spread from top (first) to bottom (last).
    Q_PROPERTY(QVariantList clearGradient READ clearGradientStops NOTIFY paletteChanged)
    Q_PROPERTY(QVariantList separatorGradient READ separatorGradientStops NOTIFY paletteChanged)
    Q_PROPERTY(QFont titleFont READ titleFont CONSTANT)
public:
    // The one instance (made on first use, on any thread; lives for the process).
    static PanelStyle& instance();

    static QColor primaryText();
    static QColor secondaryText();
    static QList<QColor> clearGradient();
    // The separator colour at opacity 0.4, then at 0.2.
    static QList<QColor> separatorGradient();
    // The system font at 14 points, semibold.
    static QFont titleFont();

    QVariantList clearGradientStops() const;
    QVariantList separatorGradientStops() const;

signals:
    void paletteChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    PanelStyle();
};

} // namespace velquin
