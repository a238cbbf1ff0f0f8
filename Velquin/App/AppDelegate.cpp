#include "App/AppDelegate.h"

#include "App/DependencyContainer.h"
#include "App/WarmUp.h"
#include "App/MenuBarPanelManager.h"
#include "App/NotificationService.h"
#include "App/OverlayWindow.h"
#include "App/SessionNotices.h"
#include "App/StatusBarManager.h"
#include "Audio/PipelineRecordingCoordinator.h"
#include "Audio/RecordingFileManager.h"
#include "Detection/MeetingDetectionService.h"
#include "Platform/Error.h"
#include "Platform/Log.h"
#include "Platform/PermissionsHelper.h"
#include "Processing/Gate.h"
#include "Processing/ProcessingCoordinator.h"
#include "Store/CoreDataManager.h"
#include "Store/RecordingRepositoryType.h"
#include "Store/UserPreferencesRepositoryType.h"
#include "Transcription/SpeakerDiarizer.h"
#include "Transcription/TranscriptionEngines.h"
#include "Transcription/TranscriptionService.h"
#include "UI/Common/LaunchAtLogin.h"
#include "UI/Common/MenuBarRouter.h"
#include "UI/Common/OverlayManager.h"
#include "UI/Common/PanelStyle.h"
#include "UI/Common/ProviderWarningCoordinator.h"
#include "UI/Common/RecordingController.h"
#include "UI/Common/UpdaterManager.h"
#include "Processing/CloudProcessingService.h"
#include "UI/Panel/PanelQml.h"
#include "UI/Recording/RecordingQml.h"
#include "UI/Recording/SummaryViewModel.h"
#include "UI/Settings/GeneralSettingsViewModel.h"
#include "UI/Settings/MLXModelsViewModel.h"
#include "UI/Settings/SettingsQml.h"
#include "UI/Settings/WhisperModelsViewModel.h"

#include <QApplication>
#include <QQmlEngine>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>
#include <QCoroTimer>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velquin {

namespace {

const QLoggingCategory& lc()
{
    return logCategory("AppDelegate");
}

int g_signalPipe[2] = { -1, -1 };

void onTerminationSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
}

} // namespace

AppDelegate::AppDelegate(Options options, QObject* parent)
    : QObject(parent)
    , m_options(options)
    , m_recoveryDone(Gate::make())
{
}

AppDelegate::~AppDelegate()
{
    // Windows and the objects that show services go before the services; the container then
    // releases the services and waits for their store work before the store goes.
    m_sessionNotices.reset();
    m_overlayWindow.reset();
    m_overlay.reset();
    m_panel.reset();
    m_engine.reset();
    m_statusBar.reset();
    m_updater.reset();
    m_container.reset();
}

bool AppDelegate::start()
{
    QElapsedTimer clock;
    clock.start();
    m_container = std::make_unique<DependencyContainer>();
    try {
        m_container->recordingRepository(); // opens the store
    } catch (const Error& error) {
        // Nothing is written: the store file stays exactly as it was.
        QTextStream(stderr) << CoreDataManager::loadFailureMessage(error.errorDescription()) << "\n";
        return false;
    }

    // The icon first: everything slow happens after it.
    m_statusBar = std::make_unique<StatusBarManager>();
    m_earlyIconAnswers.app = this;
    m_statusBar->delegate = &m_earlyIconAnswers; // until the panel takes over
    m_statusBar->setup();
    qCInfo(lc()) << "Tray icon after" << clock.elapsed() << "ms";

    // When the panel opens at start: on a worker, the libraries it and the first requests need
    // (the graphics driver is over 100 ms of it). A library loads, and a thread starts, only
    // while no other library is loading, so this thread waits for it with nothing to do but
    // answer the icon; the services and screens start after. A launch at login loads neither
    // until the panel is first asked for: the program stays small while it waits in the tray.
    if (!m_options.launchedAsLoginItem)
        warmup::start();
    warmup::afterwards(this, [this] { startServices(); });
    return true;
}

bool AppDelegate::quitBeforeStarting()
{
    if (!m_quitting)
        return false;
    // Nothing more starts, and there is no recovery for the quit to wait for.
    m_recoveryDone->open();
    return true;
}

void AppDelegate::startServices()
{
    if (quitBeforeStarting())
        return;
    DependencyContainer& c = *m_container;
    ProviderWarningCoordinator& providerWarnings = c.providerWarningCoordinator();
    QTimer::singleShot(1000, &providerWarnings, [&providerWarnings] { providerWarnings.start(); });
    // The processing queue and the recording controller (with its sound server connections).
    c.processingCoordinator();
    c.recordingController();

    m_updater = std::make_unique<UpdaterManager>(c.defaults());
    NotificationServiceType& notifications = c.notificationService();
    connect(
        &notifications, &NotificationServiceType::didReceive, this, &AppDelegate::handleNotificationResponse);
    connect(m_updater.get(), &UpdaterManager::updateAvailable, this,
        [this, &notifications](const QString& version, const QUrl&) {
            m_container->warningManager().updateWarning(
                { QStringLiteral("update_available"), QStringLiteral("Velquin %1 Is Available").arg(version),
                    QStringLiteral("A newer version of Velquin is out: open its page to download it."),
                    QStringLiteral("system-software-update"), WarningSeverity::info });
            UserNotification notice;
            notice.title = QStringLiteral("Velquin %1 is available").arg(version);
            notice.body = QStringLiteral("A newer version of Velquin is out.");
            notice.userInfo = { { QStringLiteral("action"), QStringLiteral("open_app") } };
            notice.actions = { { QStringLiteral("open_page"), QStringLiteral("Open Download Page") } };
            QCoro::connect(notifications.post(notice), this, [](const std::optional<uint>&) {});
        });

    // The screens in the next turn.
    QTimer::singleShot(0, this, [this] { startScreens(); });
}

void AppDelegate::startScreens()
{
    if (quitBeforeStarting())
        return;
    DependencyContainer& c = *m_container;
    ProcessingCoordinator& processing = c.processingCoordinator();
    RecordingController& recording = c.recordingController();
    m_engine = std::make_unique<QQmlEngine>();
    registerRecordingQmlTypes();
    registerSettingsQmlTypes();
    // Qt.quit() from a screen takes the program's quit path, which stops a recording first.
    connect(m_engine.get(), &QQmlEngine::quit, this, [this] { requestQuit(); });
    qmlRegisterUncreatableType<MenuBarRouter>(
        "Velquin", 1, 0, "MenuBarRouter", QStringLiteral("Held by the panel"));

    MenuBarPanelManager::Dependencies panel;
    panel.engine = m_engine.get();
    panel.statusBarManager = m_statusBar.get();
    panel.router = &c.menuBarRouter();
    panel.recordingController = &recording;
    panel.home = &c.velquinViewModel();
    panel.onboarding = &c.onboardingViewModel();
    panel.summary = &c.summaryViewModel();
    panel.preferences = &c.userPreferencesRepository();
    panel.updaterManager = m_updater.get();
    panel.warningManager = &c.warningManager();
    panel.whisperModels = &c.whisperModelsViewModel();
    panel.mlxModels = &c.mlxModelsViewModel();
    panel.generalSettings = &c.generalSettingsViewModel();
    panel.cloudPreferences = &c.cloudPreferences();
    panel.meetingDetectionService = &c.meetingDetectionService();
    panel.quit = [this] { requestQuit(); };
    // Built over several turns of the event loop when first asked for, so the program answers
    // while the panel is made.
    panel.buildInSlices = true;
    m_panel = std::make_unique<MenuBarPanelManager>(panel);

    m_overlay = std::make_unique<OverlayManager>();
    m_overlay->bind(&recording, &c.userPreferencesRepository());
    m_overlayWindow = std::make_unique<OverlayWindow>(*m_overlay, m_engine.get(), c.defaults());

    // Waking from sleep or coming back to this session leaves the panel where it no longer
    // belongs: it closes.
    m_sessionNotices = std::make_unique<SessionNotices>();
    connect(m_sessionNotices.get(), &SessionNotices::didWake, m_panel.get(), &MenuBarPanelManager::close);
    connect(m_sessionNotices.get(), &SessionNotices::sessionDidBecomeActive, m_panel.get(),
        &MenuBarPanelManager::close);

    if (!m_options.launchedAsLoginItem || m_showPanelWhenStarted) {
        // Built while the tray icon settles into its place.
        m_panel->prepare();
        m_panel->show();
    }

    launchAtLogin::syncLaunchAtLoginAtStartup(c.defaults(), &c.warningManager());

    // Background work; none of it holds up the icon or the panel.
    TranscriptionServiceType* transcription = &c.transcriptionService();
    QTimer::singleShot(0, this, [transcription] {
        [](TranscriptionServiceType* service) -> QCoro::Task<void> {
            try {
                auto warm = service->prewarm();
                co_await std::move(warm);
            } catch (const std::exception& error) {
                qCWarning(lc()) << "Prewarm failed:" << error.what();
            }
        }(transcription);
    });
    if (diarizeSpeakersEnabled(&c.defaults())) {
        QTimer::singleShot(0, this, [] {
            []() -> QCoro::Task<void> {
                try {
                    auto fetch = SpeakerDiarizer::shared().prefetch();
                    co_await std::move(fetch);
                } catch (const std::exception& error) {
                    qCWarning(lc()) << "Speaker models could not be fetched:" << error.what();
                }
            }();
        });
    }
    RecordingRepositoryType* recordings = &c.recordingRepository();
    auto recoveryDone = m_recoveryDone;
    [](RecordingRepositoryType* recordings, ProcessingCoordinator* processing,
        std::shared_ptr<Gate> done) -> QCoro::Task<void> {
        auto recover = recoverInterruptedRecordings(recordings, processing);
        co_await std::move(recover);
        done->open();
    }(recordings, &processing, recoveryDone);

    QCoro::connect(startMeetingDetection(), this, [] {});
    emit startupFinished();
}

QCoro::Task<void> AppDelegate::recoverInterruptedRecordings(
    RecordingRepositoryType* recordings, ProcessingCoordinator* processing)
{
    // The signal goes out when this ends, however it ends.
    RecordingRecoveryNotice notice(processing);
    QPointer<ProcessingCoordinator> queue(processing);
    try {
        // (Killed cloud uploads' temporary folders are swept by the processing queue's repair.)
        auto files = QtConcurrent::run([] {
            RecordingFileManager manager;
            return manager.migrateLegacyRecordings();
        });
        const QList<QPair<QUrl, QUrl>> moved = co_await std::move(files);
        if (!moved.isEmpty()) {
            try {
                auto relocate = recordings->relocateRecordingURLs(moved);
                co_await std::move(relocate);
            } catch (const std::exception&) {
                // The files are in place; a row keeps its old path until the next relocation.
            }
        }
        auto salvage = PipelineRecordingCoordinator::recoverPartialRecordings(
            RecordingFileManager::recordingsDirectory());
        const QList<PipelineRecordingCoordinator::RecoveredRecording> salvaged = co_await std::move(salvage);
        for (const auto& recovered : salvaged) {
            try {
                auto fetch = recordings->fetchRecording(recovered.recordingID);
                const std::optional<RecordingInfo> row = co_await std::move(fetch);
                if (!row || row->state != RecordingProcessingState::recording)
                    continue;
                auto files = recordings->updateFiles(row->id, recovered.finalURL, std::nullopt);
                co_await std::move(files);
                notice.noteRecovered(row->id, recovered.approximateEndDate);
                auto end = recordings->updateEndDate(row->id, recovered.approximateEndDate);
                co_await std::move(end);
                auto state
                    = recordings->updateState(row->id, RecordingProcessingState::recorded, std::nullopt);
                co_await std::move(state);
                auto again = recordings->fetchRecording(row->id);
                const std::optional<RecordingInfo> repaired = co_await std::move(again);
                if (!repaired || !queue)
                    continue;
                auto enqueue = queue->enqueue(ProcessingRequest::missing, repaired->id, std::nullopt);
                co_await std::move(enqueue);
            } catch (const std::exception& error) {
                qCWarning(lc()) << "Recovered recording" << recovered.recordingID
                                << "not updated:" << error.what();
            }
        }
    } catch (const std::exception& error) {
        qCWarning(lc()) << "Recovery of interrupted recordings failed:" << error.what();
    }
}

QCoro::Task<void> AppDelegate::startMeetingDetection()
{
    QPointer<AppDelegate> self(this);
    UserPreferencesInfo preferences;
    try {
        auto read = m_container->userPreferencesRepository().fetchPreferences();
        preferences = co_await std::move(read);
    } catch (const std::exception& error) {
        qCCritical(lc()) << "Failed to load meeting detection preferences:" << error.what();
        co_return;
    }
    if (!self || !preferences.autoDetectMeetings)
        co_return;
    PermissionsHelper helper;
    auto probe = helper.checkScreenRecordingPermission();
    const bool allowed = co_await std::move(probe);
    if (!self || m_quitting)
        co_return;
    if (allowed)
        m_container->meetingDetectionService().startMonitoring();
    else
        qCCritical(lc()) << "Meeting detection permission denied";
}

void AppDelegate::handleNotificationResponse(const QVariantMap& userInfo, const QString& actionKey)
{
    if (actionKey == QLatin1String("open_page")) {
        if (m_updater)
            m_updater->openAvailablePage();
        return;
    }
    const QVariant action = userInfo.value(QStringLiteral("action"));
    if (action.typeId() == QMetaType::QString && action.toString() == QLatin1String("open_app"))
        showPanel();
}

void AppDelegate::showPanel()
{
    // The panel is closed for good once the quit has begun.
    if (m_quitting)
        return;
    if (m_panel)
        m_panel->show();
    else
        m_showPanelWhenStarted = true; // asked for before the screens were made

}

void AppDelegate::requestQuit()
{
    if (m_quitting)
        return;
    m_quitting = true;
    emit quitStarted();
    QCoro::connect(quit(), this, [] { QCoreApplication::quit(); });
}

QCoro::Task<void> AppDelegate::quit()
{
    qCInfo(lc()) << "Quitting";
    if (m_panel)
        m_panel->close();
    // A quit before the services started has nothing to stop, and builds none: they never start
    // (their start sees the quit).
    if (!m_container || !m_container->hasBuiltProcessing())
        co_return;
    DependencyContainer& c = *m_container;
    c.meetingDetectionService().stopMonitoring();
    // A recording ends through its normal stop, so its final file is written and its row says so.
    RecordingController& recording = c.recordingController();
    auto settle = recording.waitUntilSettled();
    co_await std::move(settle);
    if (recording.isRecording()) {
        auto stop = recording.stopRecording();
        co_await std::move(stop);
    }
    // The recovery finishes the file it is working on.
    co_await Gate::wait(m_recoveryDone);
    // Processing stops at its next step boundary; what is queued stays queued in the store (rows
    // in "recorded" are picked up at the next start).
    ProcessingCoordinator& processing = c.processingCoordinator();
    const QList<QString> ids = processing.activities().keys();
    for (const QString& id : ids) {
        auto stop = processing.stop(id);
        co_await std::move(stop);
    }
    qCInfo(lc()) << "Ready to quit";
}

void AppDelegate::handleTerminationSignals()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return;
    m_signalNotifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, this);
    connect(m_signalNotifier, &QSocketNotifier::activated, this, [this] {
        char byte;
        [[maybe_unused]] const ssize_t got = ::read(g_signalPipe[0], &byte, 1);
        qCInfo(lc()) << "Asked to end by the session";
        requestQuit();
    });
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
}

} // namespace velquin
