#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QRect>
#include <QSystemTrayIcon>

#include <memory>
#include <optional>

namespace velquin {

class StatusBarDelegate
{
public:
    virtual ~StatusBarDelegate() = default;
    virtual void statusBarDidClick() = 0; // a left click on the icon
    virtual void statusBarDidRequestQuit() = 0; // "Quit Velquin" was chosen
};

// The tray icon: a left click asks to toggle the panel, the context menu holds one item that
// quits, and a red dot sits on the icon while a recording runs. Main thread only.
class StatusBarManager : public QObject
{
    Q_OBJECT
public:
    explicit StatusBarManager(QObject* parent = nullptr);
    ~StatusBarManager() override;

    // Creates the icon and shows it (when the session has a tray).
    void setup();
    static bool isTrayAvailable();
    bool isVisible() const;

    // The icon's place on screen, when the tray reports a usable one.
    std::optional<QRect> anchorFrame() const;
    QString anchorDescription() const;

    void setRecordingIndicator(bool recording);
    bool recordingIndicator() const { return m_isRecordingIndicator; }
    // The icon with the red dot, drawn from `base`.
    static QIcon recordingIcon(const QIcon& base);

    StatusBarDelegate* delegate = nullptr;
    QSystemTrayIcon* trayIcon() const { return m_trayIcon.get(); }
    QMenu* menu() const { return m_menu.get(); }

signals:
    void iconShown();

private:
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_trayIcon;
    QIcon m_baseImage;
    bool m_isRecordingIndicator = false;
};

QIcon velquinIcon();

} // namespace velquin
