#include "UI/Panel/KeyboardConventions.h"

#include <QFocusEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>

namespace velquin {

namespace {

bool isButton(const QQuickItem* item)
{
    return item && item->inherits("QQuickAbstractButton");
}

bool isTextArea(const QQuickItem* item)
{
    return item && item->inherits("QQuickTextEdit") && !item->property("readOnly").toBool();
}

// Scrolls every scrolling area around `item` so that it (and the ring around it) shows.
void bringIntoView(QQuickItem* item)
{
    constexpr qreal margin = 8;
    for (QQuickItem* area = item->parentItem(); area; area = area->parentItem()) {
        if (!area->inherits("QQuickFlickable"))
            continue;
        auto* content = area->property("contentItem").value<QQuickItem*>();
        if (!content || !content->isAncestorOf(item))
            continue;
        const QRectF box = item->mapRectToItem(content, QRectF(0, 0, item->width(), item->height()));
        const qreal top = area->property("contentY").toReal();
        const qreal height = area->height();
        const qreal originY = area->property("originY").toReal();
        const qreal contentHeight = area->property("contentHeight").toReal();
        qreal wanted = top;
        if (box.top() - margin < top)
            wanted = box.top() - margin;
        else if (box.bottom() + margin > top + height)
            wanted = std::min(box.bottom() + margin - height, box.top() - margin);
        wanted = std::clamp(wanted, originY, std::max(originY, originY + contentHeight - height));
        if (wanted != top)
            area->setProperty("contentY", wanted);
    }
}

// Looks at key presses before a Qt Quick window hands them to its items, and at the keyboard
// arriving at an item.
class KeyboardConventions : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::FocusIn) {
            // Tab into a control that a scrolling area hides: scroll it into view.
            const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
            auto* item = qobject_cast<QQuickItem*>(watched);
            if (item && (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason))
                bringIntoView(item);
            return false;
        }
        if (event->type() != QEvent::KeyPress || m_delivering)
            return false;
        auto* window = qobject_cast<QQuickWindow*>(watched);
        if (!window)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        QQuickItem* focus = window->activeFocusItem();
        const Qt::KeyboardModifiers mods = key->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);

        if ((key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) && mods == Qt::NoModifier
            && isTextArea(focus)) {
            const bool forward = key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier);
            QQuickItem* next = focus->nextItemInFocusChain(forward);
            if (next && next != focus)
                next->forceActiveFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true; // never typed into the text
        }

        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && mods == Qt::NoModifier
            && !key->isAutoRepeat() && isButton(focus) && focus->isEnabled()) {
            // The button itself (or its Keys handlers) gets the key first; only when it does not
            // take it does the key press the button, the way Space does. Not the items around it:
            // a popup takes every key so none leaks to the window beneath.
            QPointer<QQuickItem> button = focus;
            m_delivering = true;
            key->setAccepted(true);
            QCoreApplication::sendEvent(button, key);
            m_delivering = false;
            if (!key->isAccepted() && button && window->activeFocusItem() == button) {
                QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
                QCoreApplication::sendEvent(window, &press);
                QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
                if (button && window->activeFocusItem() == button)
                    QCoreApplication::sendEvent(window, &release);
            }
            key->setAccepted(true);
            return true;
        }
        return false;
    }

private:
    bool m_delivering = false;
};

} // namespace

void installKeyboardConventions()
{
    static QPointer<KeyboardConventions> installed;
    if (installed || !qApp)
        return;
    installed = new KeyboardConventions(qApp);
    qApp->installEventFilter(installed);
}

} // namespace velquin
