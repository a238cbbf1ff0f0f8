#pragma once

// Loading screens in a real window on the test display, finding their items, and checking what
// they draw.

#include <QAccessible>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPalette>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQmlProperty>
#include <QQuickView>
#include <QSet>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <memory>

namespace velquin::test {

inline QString screenshotFolder()
{
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(folder);
    return folder;
}

// Loads `file` (a screen of the panel) with the given initial properties in a window of the panel's
// size; every QML warning fails the test.
inline std::unique_ptr<QQuickView> show(
    const QString& file, const QVariantMap& properties, QStringList* warnings)
{
    auto view = std::make_unique<QQuickView>();
    QObject::connect(
        view->engine(), &QQmlEngine::warnings, view.get(), [warnings](const QList<QQmlError>& errors) {
            for (const QQmlError& error : errors)
                warnings->append(error.toString());
        });
    // The panel's root hands the desktop's palette to every control of its screens; so does this
    // window, so a screen shown alone looks as it does in the panel.
    const QPalette desktop = QGuiApplication::palette();
    const std::pair<const char*, QPalette::ColorRole> roles[] = { { "window", QPalette::Window },
        { "windowText", QPalette::WindowText }, { "base", QPalette::Base },
        { "alternateBase", QPalette::AlternateBase }, { "text", QPalette::Text },
        { "placeholderText", QPalette::PlaceholderText }, { "button", QPalette::Button },
        { "buttonText", QPalette::ButtonText }, { "light", QPalette::Light }, { "midlight", QPalette::Midlight },
        { "mid", QPalette::Mid }, { "dark", QPalette::Dark }, { "shadow", QPalette::Shadow },
        { "highlight", QPalette::Highlight }, { "highlightedText", QPalette::HighlightedText } };
    for (const auto& [name, role] : roles)
        QQmlProperty(view->contentItem(), QStringLiteral("palette.") + QLatin1String(name), view->engine())
            .write(desktop.color(QPalette::Active, role));
    view->setInitialProperties(properties);
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->resize(560, 540);
    view->setSource(
        file.contains(QLatin1Char(':')) ? QUrl(file) : QUrl(QStringLiteral("qrc:/Velquin/Panel/") + file));
    view->show();
    if (!QTest::qWaitForWindowExposed(view.get()))
        qWarning() << "the window was not exposed";
    return view;
}

// Searches object children and visual children (items a Repeater or a view made have only the latter).
inline QQuickItem* findItem(QQuickItem* root, const QString& name)
{
    if (!root)
        return nullptr;
    if (root->objectName() == name)
        return root;
    if (auto* child = root->findChild<QQuickItem*>(name))
        return child;
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = findItem(child, name))
            return found;
    }
    return nullptr;
}

template <typename T = QQuickItem> T* find(QQuickView& view, const QString& name)
{
    T* item = qobject_cast<T*>(findItem(view.rootObject(), name));
    if (!item)
        qFatal("no item named %s", qPrintable(name));
    return item;
}

// Saves the window and checks that it shows something: many colours, not one flat fill.
inline QImage grab(QQuickView& view, const QString& name)
{
    QTest::qWait(250); // animations settle
    const QImage image = view.grabWindow();
    image.save(screenshotFolder() + "/" + name + ".png");
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3)
            colours.insert(image.pixel(x, y));
    if (colours.size() < 20)
        qWarning() << name << "looks empty:" << colours.size() << "colours";
    return image;
}

inline int distinctColours(const QImage& image, const QRect& area)
{
    QSet<QRgb> colours;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            colours.insert(image.pixel(x, y));
    return colours.size();
}

inline QRect rectOf(QQuickItem* item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toRect();
}

inline QString accessibleName(QQuickItem* item)
{
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(item);
    return iface ? iface->text(QAccessible::Name) : QString();
}

// Every control that Tab reaches carries a name for screen readers.
inline QStringList unnamedFocusableControls(QQuickItem* root)
{
    QStringList unnamed;
    const QList<QQuickItem*> items = root->findChildren<QQuickItem*>();
    for (QQuickItem* item : items) {
        if (!item->isVisible() || !item->activeFocusOnTab())
            continue;
        if (accessibleName(item).isEmpty())
            unnamed << QString::fromLatin1(item->metaObject()->className()) + " " + item->objectName();
    }
    return unnamed;
}

// The contrast ratio between two colours (1 to 21), as the accessibility guidelines define it.
inline double contrastRatio(QRgb a, QRgb b)
{
    const auto luminance = [](QRgb c) {
        const auto channel = [](int v) {
            const double s = v / 255.0;
            return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Tabs through the window's controls from where the keyboard is, until it comes back to the first
// one (at most `limit` presses), and checks that each control shows it has the keyboard: between
// the window drawn while it has it and drawn once it let go of it (scrolled the same), at least as
// many pixels as its outline is long (200 for a large control) change with a 3:1 contrast, on the
// control or just around it. Returns the controls whose focus does not show; `visited` gets every
// control reached, in order.
inline QStringList controlsWithoutVisibleFocus(QQuickView& view, int limit, QStringList* visited = nullptr)
{
    const auto describe = [](QQuickItem* item) {
        const QString name = accessibleName(item);
        return QString::fromLatin1(item->metaObject()->className()).section(QLatin1Char('_'), 0, 0) + " \""
            + (name.isEmpty() ? item->objectName() : name) + "\"";
    };
    QStringList hidden;
    QQuickItem* first = nullptr;
    for (int i = 0; i < limit; ++i) {
        QTest::keyClick(&view, Qt::Key_Tab);
        QTest::qWait(20);
        QQuickItem* item = view.activeFocusItem();
        if (!item || item == first)
            break;
        if (!first)
            first = item;
        if (visited)
            visited->append(describe(item));
        const QImage focused = view.grabWindow();
        item->setFocus(false); // the keyboard goes up to the item's focus scope; nothing scrolls
        const QImage unfocused = view.grabWindow();
        item->forceActiveFocus(Qt::TabFocusReason);
        const QRect area = rectOf(item).adjusted(-5, -5, 5, 5).intersected(QRect(QPoint(), view.size()));
        int changed = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if (contrastRatio(focused.pixel(x, y), unfocused.pixel(x, y)) >= 3.0)
                    ++changed;
        const QSize size = rectOf(item).size();
        const int outline = std::min(2 * (size.width() + size.height()), 200);
        if (changed < outline)
            hidden << QString("%1 (%2 of %3 pixels)").arg(describe(item)).arg(changed).arg(outline);
    }
    return hidden;
}

inline void typeText(QWindow* window, const QString& text)
{
    for (const QChar c : text)
        QTest::keyClick(window, c.toLatin1());
}

// The desktop's dark palette, as a dark theme sets it.
inline QPalette darkPalette()
{
    QPalette dark;
    dark.setColor(QPalette::Window, QColor("#1e1e1e"));
    dark.setColor(QPalette::WindowText, QColor("#eeeeee"));
    dark.setColor(QPalette::Base, QColor("#2a2a2a"));
    dark.setColor(QPalette::Text, QColor("#eeeeee"));
    dark.setColor(QPalette::Button, QColor("#333333"));
    dark.setColor(QPalette::ButtonText, QColor("#eeeeee"));
    dark.setColor(QPalette::PlaceholderText, QColor("#9a9a9a"));
    return dark;
}

} // namespace velquin::test
