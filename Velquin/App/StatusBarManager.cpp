#include "App/StatusBarManager.h"

#include <QAction>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTimer>

namespace velquin {

QIcon velquinIcon()
{
    QIcon icon = QIcon::fromTheme(QStringLiteral("velquin"));
    if (icon.isNull())
        icon = QIcon(QStringLiteral(":/icons/velquin.svg"));
    return icon;
}

StatusBarManager::StatusBarManager(QObject* parent)
    : QObject(parent)
{
}

StatusBarManager::~StatusBarManager() = default;

bool StatusBarManager::isTrayAvailable()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void StatusBarManager::setup()
{
    m_baseImage = velquinIcon();
    m_menu = std::make_unique<QMenu>();
    QAction* quit = m_menu->addAction(QStringLiteral("Quit Velquin"));
    quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    connect(quit, &QAction::triggered, this, [this] {
        // One turn of the event loop later, so the menu has closed.
        QTimer::singleShot(0, this, [this] {
            if (delegate)
                delegate->statusBarDidRequestQuit();
        });
    });
    m_trayIcon = std::make_unique<QSystemTrayIcon>(m_baseImage);
    m_trayIcon->setToolTip(QStringLiteral("Velquin"));
    m_trayIcon->setContextMenu(m_menu.get());
    connect(m_trayIcon.get(), &QSystemTrayIcon::activated, this,
        [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason != QSystemTrayIcon::Trigger)
                return;
            QTimer::singleShot(0, this, [this] {
                if (delegate)
                    delegate->statusBarDidClick();
            });
        });
    m_trayIcon->show();
    if (m_isRecordingIndicator)
        m_trayIcon->setIcon(recordingIcon(m_baseImage));
    emit iconShown();
}

bool StatusBarManager::isVisible() const
{
    return m_trayIcon && m_trayIcon->isVisible();
}

std::optional<QRect> StatusBarManager::anchorFrame() const
{
    if (!m_trayIcon || !m_trayIcon->isVisible())
        return std::nullopt;
    const QRect frame = m_trayIcon->geometry();
    if (frame.width() <= 0 || frame.height() <= 0)
        return std::nullopt;
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen->geometry().intersects(frame))
            return frame;
    }
    return std::nullopt;
}

QString StatusBarManager::anchorDescription() const
{
    auto text = [](const QRect& r) {
        return QStringLiteral("(%1, %2, %3, %4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    };
    QString description
        = QStringLiteral("icon=") + (m_trayIcon ? text(m_trayIcon->geometry()) : QStringLiteral("nil"));
    QStringList screens;
    for (QScreen* screen : QGuiApplication::screens())
        screens << text(screen->geometry());
    return description + QStringLiteral(" screens=[") + screens.join(QLatin1Char(' ')) + QLatin1Char(']');
}

QIcon StatusBarManager::recordingIcon(const QIcon& base)
{
    QIcon icon;
    for (const int size : { 16, 22, 24, 32, 48, 64 }) {
        QPixmap pixmap = base.pixmap(size, size);
        if (pixmap.isNull()) {
            pixmap = QPixmap(size, size);
            pixmap.fill(Qt::transparent);
        }
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const double w = pixmap.width() / pixmap.devicePixelRatio();
        const double h = pixmap.height() / pixmap.devicePixelRatio();
        const double d = std::max(0.42 * std::min(w, h), 4.0);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0xE0, 0x28, 0x28));
        painter.drawEllipse(QRectF(w - d, 0, d, d)); // touching the top and right edges
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

void StatusBarManager::setRecordingIndicator(bool recording)
{
    if (recording == m_isRecordingIndicator)
        return;
    m_isRecordingIndicator = recording;
    if (!m_trayIcon)
        return;
    m_trayIcon->setIcon(recording ? recordingIcon(m_baseImage) : m_baseImage);
    m_trayIcon->setToolTip(recording ? QStringLiteral("Velquin — recording") : QStringLiteral("Velquin"));
}

} // namespace velquin
