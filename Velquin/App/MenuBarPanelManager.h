#pragma once

#include "App/StatusBarManager.h"
#include "UI/Panel/OnboardingViewModel.h"
#include "UI/Panel/VelquinViewModel.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QQuickView>
#include <QTimer>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QFileDialog;
class QQmlComponent;
class QQmlIncubator;
class QQmlEngine;

namespace velquin {

class MeetingDetectionServiceType;

class MenuBarRouter;
class PermissionsHelperType;
class RecordingController;
class UpdaterManager;
class UserPreferencesRepositoryType;
class WarningManagerType;

// The panel window that holds every screen: a frameless window placed next to the tray icon
// (or at the mouse pointer when the tray gives no place), closed again by a click outside it.
// Without a tray host it is an ordinary window, so the program is never out of reach. It keeps
// the tray's recording dot in step with the recording and answers the tray's clicks.
class MenuBarPanelManager : public QObject,
                            public StatusBarDelegate,
                            public VelquinViewModelDelegate,
                            public OnboardingDelegate
{
    Q_OBJECT
    Q_PROPERTY(bool isOnboarded READ isOnboarded NOTIFY isOnboardedChanged)
    Q_PROPERTY(bool hasTray READ hasTray CONSTANT)
public:
    struct Dependencies
    {
        QQmlEngine* engine = nullptr;
        StatusBarManager* statusBarManager = nullptr;
        MenuBarRouter* router = nullptr;
        RecordingController* recordingController = nullptr;
        VelquinViewModel* home = nullptr; // the home screen's view model (its delegate is the panel)
        OnboardingViewModel* onboarding = nullptr; // the onboarding screen's (its delegate too)
        QObject* summary = nullptr; // the recording screen's view model
        UserPreferencesRepositoryType* preferences = nullptr;
        UpdaterManager* updaterManager = nullptr;
        WarningManagerType* warningManager = nullptr;
        // The settings screen's view models and services (the screen is not offered without them).
        QObject* whisperModels = nullptr;
        QObject* mlxModels = nullptr;
        QObject* generalSettings = nullptr;
        QObject* cloudPreferences = nullptr;
        MeetingDetectionServiceType* meetingDetectionService = nullptr;
        // Whether the window titles the meeting detection needs can be read (default: the X11
        // probe where an X11 display is reachable; a session without X11 passes, as detection
        // then reports that titles are unavailable instead of keeping the user in onboarding).
        std::function<QCoro::Task<bool>()> screenCaptureGate;
        std::function<void()> quit;
        // The first open builds the window with prepare() rather than at once.
        bool buildInSlices = false;
    };

    explicit MenuBarPanelManager(Dependencies dependencies, QObject* parent = nullptr);
    ~MenuBarPanelManager() override;

    // Builds the window and its first screen in slices, off the main thread where it can (the
    // graphics driver's probe, compiling the screens) and a few milliseconds at a time where it
    // cannot (creating them), so the program answers while its panel is made. A show() meanwhile
    // opens the panel once it is whole. Without it (and without buildInSlices), the first show()
    // builds the panel at once.
    void prepare();
    // Opens the panel (never closes it), once the tray icon has settled into its place.
    void show();
    void togglePopover();
    Q_INVOKABLE void close();
    bool isShown() const;
    bool hasTray() const;
    QQuickView* window() const { return m_window.get(); }

    bool isOnboarded() const { return m_isOnboarded; }
    Q_INVOKABLE void refreshOnboarding();
    // A new view model for the Meeting Detection tab, owned by the screen that asked for it.
    Q_INVOKABLE QObject* makeMeetingDetectionSettings();
    QCoro::Task<void> refreshOnboardingState();
    Q_INVOKABLE void requestQuit();

    void statusBarDidClick() override { togglePopover(); }
    void statusBarDidRequestQuit() override { requestQuit(); }

    // The home screen's settings button and rows lead through the router.
    void openSettings() override;
    void openRecording(const QString& id) override;
    // Onboarding is stored: every screen that waits on it hears so, once.
    void onboardingDidComplete() override;

    static QCoro::Task<bool> defaultScreenCaptureGate();

signals:
    void isOnboardedChanged();
    void shownChanged(bool shown);

private slots:
    void screenStatusChanged();

private:
    QVariantMap rootProperties();
    void createView();
    void rootIncubated();
    void finishPreparing(QObject* root);
    QQuickView& makeWindow();
    void open();
    void placeWindow();
    void pollAnchor();

    Dependencies m_deps;
    std::unique_ptr<QQuickView> m_window;
    // While prepare() builds the panel: its compiled root file, the creation under way, and the
    // root made but waiting for its first screen's loader.
    QPointer<QQmlComponent> m_component;
    std::unique_ptr<QQmlIncubator> m_incubator;
    QPointer<QObject> m_pendingRoot;
    QPointer<QObject> m_pendingScreen;
    bool m_preparing = false;
    bool m_openWhenPrepared = false;
    bool m_revealAfterFirstFrame = false; // the screen is hidden until the window's first frame
    bool m_isOnboarded = true;
    QTimer m_anchorPoll;
    QElapsedTimer m_anchorWait;
    QElapsedTimer m_hiddenByFocusLoss;
    QPointer<QFileDialog> m_exportDialog; // while it asks where to save an export
    std::optional<QRect> m_previousAnchor;
    int m_equalReadings = 0;
    bool m_pendingShow = false;
    bool m_wasActive = false;
    bool m_loggedFirstFrame = false;
};

} // namespace velquin
