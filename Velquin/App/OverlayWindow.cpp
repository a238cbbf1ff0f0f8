#include "App/OverlayWindow.h"

#include "App/WarmUp.h"
#include "Platform/Defaults.h"
#include "Platform/Log.h"
#include "UI/Common/OverlayManager.h"

#include <QCursor>
#include <QGuiApplication>
#include <QJsonArray>
#include <QQmlEngine>
#include <QScreen>

namespace velquin {

OverlayWindow::OverlayWindow(OverlayManager& manager, QQmlEngine* engine, Defaults& defaults, QObject* parent)
    : QObject(parent)
    , m_manager(manager)
    , m_engine(engine)
    , m_defaults(defaults)
{
    connect(&m_manager, &OverlayManager::stateChanged, this, &OverlayWindow::changed);
    connect(&m_manager, &OverlayManager::shownChanged, this, &OverlayWindow::follow);
    if (m_manager.isShown())
        follow(true);
}

OverlayWindow::~OverlayWindow() = default;

QString OverlayWindow::kind() const
{
    switch (m_manager.state().kind) {
    case OverlayState::Kind::hidden:
        return QStringLiteral("hidden");
    case OverlayState::Kind::meetingDetected:
        return QStringLiteral("meetingDetected");
    case OverlayState::Kind::recording:
        return QStringLiteral("recording");
    }
    return QStringLiteral("hidden");
}

QString OverlayWindow::durationLabel() const
{
    return m_manager.state().durationLabel;
}

QString OverlayWindow::appName() const
{
    return m_manager.state().appName;
}

double OverlayWindow::level() const
{
    return m_manager.state().level;
}

QString OverlayWindow::attention() const
{
    return attentionRawValue(m_manager.state().attention);
}

double OverlayWindow::dismissProgress() const
{
    return m_manager.dismissProgress().value_or(0);
}

std::optional<QPoint> OverlayWindow::savedOrigin() const
{
    const QJsonValue stored = m_defaults.value(kOriginKey);
    if (!stored.isArray())
        return std::nullopt;
    const QJsonArray pair = stored.toArray();
    if (pair.size() != 2 || !pair[0].isDouble() || !pair[1].isDouble())
        return std::nullopt;
    const QPoint origin(int(pair[0].toDouble()), int(pair[1].toDouble()));
    const QRect card(origin, QSize(kWidth, kHeight));
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen->availableGeometry().intersects(card))
            return origin;
    }
    return std::nullopt;
}

QPoint OverlayWindow::defaultOrigin() const
{
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return {};
    const QRect area = screen->availableGeometry();
    return { area.center().x() - kWidth / 2, area.top() + 8 };
}

void OverlayWindow::follow(bool shown)
{
    if (!shown) {
        if (m_view) {
            saveOrigin();
            m_view->hide();
        }
        return;
    }
    if (!m_view) {
        warmup::wait();
        m_view = std::make_unique<QQuickView>(m_engine, nullptr);
        m_view->setTitle(QStringLiteral("Velquin overlay"));
        m_view->setFlags(
            Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
        m_view->setColor(Qt::transparent);
        m_view->setResizeMode(QQuickView::SizeRootObjectToView);
        m_view->resize(kWidth, kHeight);
        m_view->setInitialProperties(
            { { QStringLiteral("overlay"), QVariant::fromValue(static_cast<QObject*>(this)) } });
        m_view->setSource(QUrl(QStringLiteral("qrc:/qml/OverlayCard.qml")));
        for (const QQmlError& error : m_view->errors())
            qCCritical(logCategory("OverlayManager")).noquote() << error.toString();
    }
    if (m_view->isVisible())
        return;
    m_view->setPosition(savedOrigin().value_or(defaultOrigin()));
    m_view->show();
}

void OverlayWindow::moveBy(int dx, int dy)
{
    if (!m_view)
        return;
    m_view->setPosition(m_view->position() + QPoint(dx, dy));
    m_originUnsaved = true;
}

void OverlayWindow::endDrag()
{
    saveOrigin();
}

// Once a drag, when it ends (or the card goes away mid-drag): never on every mouse move.
void OverlayWindow::saveOrigin()
{
    if (!m_view || !m_originUnsaved)
        return;
    m_originUnsaved = false;
    m_defaults.setValue(kOriginKey, QJsonArray { m_view->x(), m_view->y() });
}

void OverlayWindow::start()
{
    m_manager.start();
}

void OverlayWindow::stop()
{
    m_manager.stop();
}

void OverlayWindow::discard()
{
    m_manager.discard();
}

void OverlayWindow::dismiss()
{
    m_manager.dismiss();
}

} // namespace velquin
