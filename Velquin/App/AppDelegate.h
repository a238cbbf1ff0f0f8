#pragma once

#include "App/StatusBarManager.h"

#include <QElapsedTimer>
#include <QObject>
#include <QVariantMap>

#include <QCoroTask>

#include <memory>

class QQmlEngine;
class QSocketNotifier;

namespace velquin {

class DependencyContainer;
class Gate;
class MenuBarPanelManager;
class OverlayManager;
class OverlayWindow;
class SessionNotices;
class ProcessingCoordinator;
class RecordingRepositoryType;
class UpdaterManager;

// Runs the program: builds the container, puts the icon in the tray, opens the panel (unless this
// is a launch at login), builds the overlay, and starts the background work (model prewarm, the
// recovery of recordings a crash interrupted, then the processing queue's repair). Quitting (the
// tray menu, the panel, or SIGTERM from the session) stops a running recording through its normal
// stop, stops processing at a step boundary and lets every store write land before the program
// ends.
class AppDelegate : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        bool launchedAsLoginItem = false;
    };

    explicit AppDelegate(Options options, QObject* parent = nullptr);
    ~AppDelegate() override;

    // Returns false when the program cannot run (the store cannot be read; the reason is on
    // standard error). The store and the tray icon are ready when it returns; the services, the
    // panel and the background work start in the next turn of the event loop, and
    // startupFinished() says when they have.
    bool start();
    void requestQuit();
    // Another start of the program asked this one to come forward.
    void showPanel();

    // Recovery of interrupted recordings, then the signal that lets the processing queue's repair
    // look at rows still marked as recording; the signal comes on every path.
    static QCoro::Task<void> recoverInterruptedRecordings(
        RecordingRepositoryType* recordings, ProcessingCoordinator* processing);

    // The user answered one of our desktop notifications: "open_app" opens the panel, the
    // update notice's button opens the new version's page.
    void handleNotificationResponse(const QVariantMap& userInfo, const QString& actionKey);

    // Turns SIGTERM and SIGINT into requestQuit() on the main thread.
    void handleTerminationSignals();

signals:
    void startupFinished();
    // The quit has begun: from now on nothing new is started or shown.
    void quitStarted();

private:
    // The start's later turns; each first checks whether a quit came before it.
    void startServices();
    void startScreens();
    bool quitBeforeStarting();
    QCoro::Task<void> quit();
    QCoro::Task<void> startMeetingDetection();

    // Answers the icon until the panel does: a click opens the panel once it is made, "Quit"
    // quits.
    struct EarlyIconAnswers : StatusBarDelegate
    {
        AppDelegate* app = nullptr;
        void statusBarDidClick() override { app->showPanel(); }
        void statusBarDidRequestQuit() override { app->requestQuit(); }
    };

    Options m_options;
    EarlyIconAnswers m_earlyIconAnswers;
    std::unique_ptr<DependencyContainer> m_container;
    std::unique_ptr<QQmlEngine> m_engine;
    std::unique_ptr<StatusBarManager> m_statusBar;
    std::unique_ptr<UpdaterManager> m_updater;
    std::unique_ptr<MenuBarPanelManager> m_panel;
    std::unique_ptr<OverlayManager> m_overlay;
    std::unique_ptr<OverlayWindow> m_overlayWindow;
    std::unique_ptr<SessionNotices> m_sessionNotices;
    std::shared_ptr<Gate> m_recoveryDone;
    QSocketNotifier* m_signalNotifier = nullptr;
    bool m_quitting = false;
    bool m_showPanelWhenStarted = false;
};

} // namespace velquin
