#include "App/MenuBarPanelManager.h"

#include "App/ExportDialog.h"
#include "App/WarmUp.h"
#include "Platform/Async.h"
#include "UI/Recording/SummaryViewModel.h"

#include "Platform/Log.h"
#include "Platform/NotificationHub.h"
#include "Platform/PermissionsHelper.h"
#include "Platform/X11WindowList.h"
#include "Store/UserPreferencesRepositoryType.h"
#include "UI/Common/MenuBarRouter.h"
#include "UI/Common/RecordingController.h"
#include "UI/Common/UpdaterManager.h"
#include "UI/Settings/MeetingDetectionSettingsViewModel.h"

#include <QApplication>
#include <QFileDialog>
#include <QCursor>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlIncubator>
#include <QQuickItem>
#include <QQmlEngine>
#include <QScreen>

namespace velquin {

namespace {

const QLoggingCategory& lc()
{
    return logCategory("MenuBarPanel");
}

constexpr int kPanelWidth = 560;
constexpr int kPanelHeight = 540;
// How soon after the panel lost the focus a tray click counts as the one that took it.
constexpr qint64 kClickAfterFocusLossMs = 300;
const QUrl kRootUrl(QStringLiteral("qrc:/qml/PanelRoot.qml"));

} // namespace

MenuBarPanelManager::MenuBarPanelManager(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_deps(std::move(dependencies))
{
    if (!m_deps.screenCaptureGate)
        m_deps.screenCaptureGate = [] { return defaultScreenCaptureGate(); };
    if (m_deps.statusBarManager)
        m_deps.statusBarManager->delegate = this;
    if (m_deps.home)
        m_deps.home->setDelegate(this);
    if (m_deps.onboarding)
        m_deps.onboarding->setDelegate(this);
    if (m_deps.recordingController) {
        auto follow = [this] {
            if (m_deps.statusBarManager)
                m_deps.statusBarManager->setRecordingIndicator(m_deps.recordingController->isRecording());
        };
        connect(m_deps.recordingController, &RecordingController::isRecordingChanged, this, follow);
        follow();
    }
    if (m_deps.statusBarManager && m_deps.statusBarManager->menu()) {
        connect(m_deps.statusBarManager->menu(), &QMenu::aboutToHide, this, [this] {
            if (m_window && !m_window->isActive() && hasTray())
                close();
        });
    }
    if (auto* summary = qobject_cast<SummaryViewModel*>(m_deps.summary)) {
        connect(summary, &SummaryViewModel::exportRequested, this,
            [this, summary](const QString& recordingID, const QString& suggestedName) {
                if (m_exportDialog)
                    return m_exportDialog->raise();
                m_exportDialog = askExportDestination(*summary, recordingID, suggestedName,
                    m_window && m_window->isVisible() ? m_window.get() : nullptr, [this] { show(); });
            });
    }
    m_anchorPoll.setInterval(50);
    connect(&m_anchorPoll, &QTimer::timeout, this, &MenuBarPanelManager::pollAnchor);
    // A new screen arrangement leaves the panel where it no longer belongs.
    auto environmentChanged = [this] { close(); };
    connect(qGuiApp, &QGuiApplication::screenAdded, this, environmentChanged);
    connect(qGuiApp, &QGuiApplication::screenRemoved, this, environmentChanged);
    NotificationHub::instance().addObserver(
        kOnboardingDidCompleteNotification, this, [this](const QVariantMap&) { refreshOnboarding(); });
}

MenuBarPanelManager::~MenuBarPanelManager()
{
    m_incubator.reset();
    delete m_pendingRoot.data(); // built, but never handed to the window
    if (m_deps.statusBarManager && m_deps.statusBarManager->delegate == this)
        m_deps.statusBarManager->delegate = nullptr;
    if (m_deps.home && m_deps.home->delegate() == this)
        m_deps.home->setDelegate(nullptr);
    if (m_deps.onboarding && m_deps.onboarding->delegate() == this)
        m_deps.onboarding->setDelegate(nullptr);
}

bool MenuBarPanelManager::hasTray() const
{
    return m_deps.statusBarManager && m_deps.statusBarManager->isVisible()
        && StatusBarManager::isTrayAvailable();
}

QCoro::Task<bool> MenuBarPanelManager::defaultScreenCaptureGate()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        co_return true; // no X11 at all: titles are unavailable, and detection says so
    // Only a display that refuses us counts as refused. One whose window manager publishes no
    // window list (none at all, or a minimal one) lets us in: titles are then unavailable, which
    // detection says, and the user still reaches the screens.
    auto probe = async::runInBackground([] {
        try {
            X11WindowList list;
            list.readWindows();
            return true;
        } catch (const WindowListError& error) {
            return error.errorCase() == WindowListError::Case::noWindowList;
        }
    });
    co_return co_await std::move(probe);
}

QVariantMap MenuBarPanelManager::rootProperties()
{
    return { { QStringLiteral("panel"), QVariant::fromValue(static_cast<QObject*>(this)) },
        { QStringLiteral("router"), QVariant::fromValue(static_cast<QObject*>(m_deps.router)) },
        { QStringLiteral("recording"), QVariant::fromValue(static_cast<QObject*>(m_deps.recordingController)) },
        { QStringLiteral("updater"), QVariant::fromValue(static_cast<QObject*>(m_deps.updaterManager)) },
        { QStringLiteral("home"), QVariant::fromValue(static_cast<QObject*>(m_deps.home)) },
        { QStringLiteral("onboarding"), QVariant::fromValue(static_cast<QObject*>(m_deps.onboarding)) },
        { QStringLiteral("summaryViewModel"), QVariant::fromValue(m_deps.summary) },
        { QStringLiteral("whisperModels"), QVariant::fromValue(m_deps.whisperModels) },
        { QStringLiteral("mlxModels"), QVariant::fromValue(m_deps.mlxModels) },
        { QStringLiteral("generalSettings"), QVariant::fromValue(m_deps.generalSettings) },
        { QStringLiteral("cloudPreferences"), QVariant::fromValue(m_deps.cloudPreferences) },
        { QStringLiteral("buildNumber"), QStringLiteral(VELQUIN_BUILD_NUMBER) } };
}

void MenuBarPanelManager::createView()
{
    warmup::wait();
    m_window = std::make_unique<QQuickView>(m_deps.engine, nullptr);
    m_window->setTitle(QStringLiteral("Velquin"));
    m_window->setIcon(velquinIcon());
    m_window->setResizeMode(QQuickView::SizeRootObjectToView);
    if (hasTray())
        m_window->setFlags(Qt::Tool | Qt::FramelessWindowHint);
    m_window->resize(kPanelWidth, kPanelHeight);
    m_window->setMinimumSize(QSize(kPanelWidth, kPanelHeight));
    // Like a popover: a click elsewhere closes the frameless panel.
    connect(m_window.get(), &QWindow::activeChanged, this, [this] {
        if (m_window->isActive()) {
            m_wasActive = true;
        } else if (m_wasActive && hasTray() && m_window->isVisible()) {
            m_wasActive = false;
            // The tray's menu takes the focus while it is open; hiding the panel under it would
            // close the menu too, so the panel goes when the menu does.
            if (QApplication::activePopupWidget())
                return;
            // Nor while the export dialog asks where to save: the panel shows the copy after.
            if (m_exportDialog)
                return;
            m_window->hide();
            m_hiddenByFocusLoss.start();
        }
    });
    connect(
        m_window.get(), &QWindow::visibleChanged, this, [this](bool visible) {
            // The recording screen re-reads its recording every second only while it can be seen.
            if (m_deps.summary && m_deps.router && m_deps.router->screen() == MenuBarRouter::Screen::summary)
                QMetaObject::invokeMethod(m_deps.summary, visible ? "startRefreshTimer" : "stopRefreshTimer");
            emit shownChanged(visible);
        });
}

QQuickView& MenuBarPanelManager::makeWindow()
{
    if (m_window)
        return *m_window;
    createView();
    m_window->setInitialProperties(rootProperties());
    m_window->setSource(kRootUrl);
    for (const QQmlError& error : m_window->errors())
        qCCritical(lc()).noquote() << error.toString();
    return *m_window;
}

namespace {

// Whether a QML Loader is still loading its item (its status is Loader.Loading).
bool isLoading(QObject* loader)
{
    constexpr int kLoading = 2;
    return loader->property("status").toInt() == kLoading;
}

// Creates the panel's root across turns of the event loop, a slice at a time.
class RootIncubator : public QQmlIncubator
{
public:
    explicit RootIncubator(std::function<void()> done)
        : QQmlIncubator(QQmlIncubator::Asynchronous)
        , m_done(std::move(done))
    {
    }

protected:
    void statusChanged(Status status) override
    {
        if (status == Ready || status == Error)
            QMetaObject::invokeMethod(QCoreApplication::instance(), m_done, Qt::QueuedConnection);
    }

private:
    std::function<void()> m_done;
};

} // namespace

void MenuBarPanelManager::prepare()
{
    if (m_window || m_preparing)
        return;
    m_preparing = true;
    // Whether onboarding is done is known before the first screen is chosen, so a first start
    // opens on onboarding rather than on the home screen for a moment.
    refreshOnboarding();
    warmup::start();
    warmup::afterwards(this, [this] {
        if (!m_preparing || m_window)
            return;
        createView();
        if (!m_deps.engine->incubationController())
            m_deps.engine->setIncubationController(m_window->incubationController());
        // The file is compiled on QML's loader thread meanwhile, then created in slices.
        m_component = new QQmlComponent(m_deps.engine, kRootUrl, QQmlComponent::Asynchronous, m_window.get());
        // The window's surface now (Qt tries its offscreen fallback alongside), not in the turn
        // that draws the first frame.
        m_window->create();
        auto compiled = [this] {
            if (!m_preparing || !m_component || m_component->isLoading())
                return;
            if (m_component->isError()) {
                finishPreparing(nullptr);
                return;
            }
            QPointer<MenuBarPanelManager> self(this);
            m_incubator = std::make_unique<RootIncubator>([self] {
                if (self && self->m_preparing && self->m_incubator)
                    self->rootIncubated();
            });
            QVariantMap properties = rootProperties();
            // The first screen too is built in slices; the panel shows once it is in place.
            properties.insert(QStringLiteral("screensInSlices"), true);
            m_incubator->setInitialProperties(properties);
            m_component->create(*m_incubator);
        };
        if (m_component->isLoading())
            connect(m_component, &QQmlComponent::statusChanged, this, compiled);
        else
            QTimer::singleShot(0, this, compiled);
    });
}

void MenuBarPanelManager::rootIncubated()
{
    QObject* root = m_incubator->object(); // ours until the window takes it
    if (m_incubator->isError()) {
        for (const QQmlError& error : m_incubator->errors())
            qCCritical(lc()).noquote() << error.toString();
    }
    m_incubator.reset();
    if (!root) {
        finishPreparing(nullptr);
        return;
    }
    // The first screen is still being built (a loader whose status is Loading): wait for it, so
    // the panel opens whole.
    QObject* screenLoader = root->findChild<QObject*>(QStringLiteral("screenLoader"));
    QObject* screen = screenLoader ? screenLoader->property("item").value<QObject*>() : nullptr;
    if (screen && isLoading(screen)) {
        m_pendingRoot = root;
        m_pendingScreen = screen;
        connect(screen, SIGNAL(statusChanged()), this, SLOT(screenStatusChanged()));
        return;
    }
    finishPreparing(root);
}

void MenuBarPanelManager::screenStatusChanged()
{
    if (!m_pendingRoot || !m_pendingScreen || isLoading(m_pendingScreen))
        return;
    QObject* root = m_pendingRoot;
    disconnect(m_pendingScreen, SIGNAL(statusChanged()), this, SLOT(screenStatusChanged()));
    m_pendingRoot = nullptr;
    m_pendingScreen = nullptr;
    finishPreparing(root);
}

void MenuBarPanelManager::finishPreparing(QObject* root)
{
    m_preparing = false;
    if (m_component && m_component->isError()) {
        for (const QQmlError& error : m_component->errors())
            qCCritical(lc()).noquote() << error.toString();
    }
    if (root) {
        // Later screens are built at once, as each visit asks.
        root->setProperty("screensInSlices", false);
        m_window->setContent(kRootUrl, m_component, root);
        // The window's first frame waits for the graphics driver to set up the window's drawing
        // (a context, the first swap), with the main thread held. That frame shows the panel's
        // background only; the screen appears in the next, drawn while the main thread runs on.
        if (QQuickItem* item = m_window->rootObject()) {
            m_window->setColor(QGuiApplication::palette().color(QPalette::Active, QPalette::Window));
            item->setVisible(false);
            m_revealAfterFirstFrame = true;
        }
    }
    if (!m_window->rootObject()) {
        // Whatever went wrong above, the window still gets what an ordinary load gives it.
        m_window->setInitialProperties(rootProperties());
        m_window->setSource(kRootUrl);
        for (const QQmlError& error : m_window->errors())
            qCCritical(lc()).noquote() << error.toString();
    }
    if (m_openWhenPrepared) {
        m_openWhenPrepared = false;
        open();
    }
}

QObject* MenuBarPanelManager::makeMeetingDetectionSettings()
{
    if (!m_deps.meetingDetectionService || !m_deps.preferences)
        return nullptr;
    auto* viewModel = new MeetingDetectionSettingsViewModel(
        *m_deps.meetingDetectionService, *m_deps.preferences, std::make_shared<PermissionsHelper>());
    QQmlEngine::setObjectOwnership(viewModel, QQmlEngine::JavaScriptOwnership);
    return viewModel;
}

bool MenuBarPanelManager::isShown() const
{
    return m_window && m_window->isVisible();
}

void MenuBarPanelManager::show()
{
    if (isShown()) {
        // Already open: bring it forward, never close it.
        m_window->raise();
        m_window->requestActivate();
        return;
    }
    if (!hasTray()) {
        m_anchorPoll.stop();
        m_pendingShow = false;
        open();
        return;
    }
    m_pendingShow = true;
    m_previousAnchor.reset();
    m_equalReadings = 0;
    m_anchorWait.start();
    m_anchorPoll.start();
    pollAnchor();
}

void MenuBarPanelManager::pollAnchor()
{
    if (!m_pendingShow) {
        m_anchorPoll.stop();
        return;
    }
    const std::optional<QRect> current = m_deps.statusBarManager->anchorFrame();
    bool settled = false;
    if (current && m_previousAnchor && *current == *m_previousAnchor) {
        settled = m_equalReadings >= 3;
        ++m_equalReadings;
    } else {
        m_equalReadings = 0;
    }
    m_previousAnchor = current;
    if (!settled && m_anchorWait.elapsed() < 8000)
        return;
    if (!settled)
        qCCritical(lc()).noquote()
            << "Tray icon never settled into its place; opening the panel at the pointer."
            << m_deps.statusBarManager->anchorDescription();
    m_anchorPoll.stop();
    m_pendingShow = false;
    open();
}

void MenuBarPanelManager::togglePopover()
{
    m_pendingShow = false;
    m_anchorPoll.stop();
    if (isShown()) {
        close();
        return;
    }
    // A click on the tray icon takes the focus from the open panel, which closes it, a moment
    // before the click itself arrives here: that click meant "close", not "open again".
    if (m_hiddenByFocusLoss.isValid() && m_hiddenByFocusLoss.elapsed() < kClickAfterFocusLossMs) {
        m_hiddenByFocusLoss.invalidate();
        return;
    }
    open();
}

void MenuBarPanelManager::close()
{
    m_openWhenPrepared = false;
    if (m_window && m_window->isVisible())
        m_window->hide();
}

void MenuBarPanelManager::open()
{
    if (m_preparing || (!m_window && m_deps.buildInSlices)) {
        m_openWhenPrepared = true;
        prepare();
        return;
    }
    QQuickView& window = makeWindow();
    placeWindow();
    // The first frame on screen (the start-up benchmark reads this line).
    if (!m_loggedFirstFrame) {
        m_loggedFirstFrame = true;
        connect(
            &window, &QQuickWindow::frameSwapped, this,
            [this] {
                QQuickItem* root = m_window ? m_window->rootObject() : nullptr;
                if (!m_revealAfterFirstFrame || !root) {
                    qCInfo(lc()) << "Panel shown";
                    return;
                }
                m_revealAfterFirstFrame = false;
                connect(
                    m_window.get(), &QQuickWindow::frameSwapped, this, [] { qCInfo(lc()) << "Panel shown"; },
                    Qt::SingleShotConnection);
                root->setVisible(true);
            },
            Qt::SingleShotConnection);
    }
    window.show();
    window.raise();
    window.requestActivate();
    refreshOnboarding();
}

void MenuBarPanelManager::placeWindow()
{
    if (!hasTray())
        return; // an ordinary window: the window manager places it
    QRect anchor;
    if (const std::optional<QRect> frame = m_deps.statusBarManager->anchorFrame())
        anchor = *frame;
    else
        anchor = QRect(QCursor::pos(), QSize(1, 1));
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    // Below the icon when it sits in the upper half of the screen, above it otherwise.
    int x = anchor.center().x() - kPanelWidth / 2;
    int y = anchor.center().y() < area.center().y() ? anchor.bottom() + 4 : anchor.top() - 4 - kPanelHeight;
    x = std::clamp(x, area.left(), std::max(area.left(), area.right() + 1 - kPanelWidth));
    y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() + 1 - kPanelHeight));
    m_window->setPosition(x, y);
}

void MenuBarPanelManager::refreshOnboarding()
{
    QCoro::connect(refreshOnboardingState(), this, [] {});
}

QCoro::Task<void> MenuBarPanelManager::refreshOnboardingState()
{
    QPointer<MenuBarPanelManager> self(this);
    bool onboarded = true;
    if (m_deps.preferences) {
        try {
            auto read = m_deps.preferences->fetchPreferences();
            const UserPreferencesInfo preferences = co_await std::move(read);
            if (!self)
                co_return;
            onboarded = preferences.onboarded;
            if (onboarded) {
                auto gate = m_deps.screenCaptureGate();
                onboarded = co_await std::move(gate);
            }
        } catch (const std::exception&) {
            onboarded = true; // a broken store never locks the user out of the screens
        }
    }
    if (!self || onboarded == m_isOnboarded)
        co_return;
    m_isOnboarded = onboarded;
    emit isOnboardedChanged();
}

void MenuBarPanelManager::onboardingDidComplete()
{
    NotificationHub::instance().post(kOnboardingDidCompleteNotification);
}

void MenuBarPanelManager::requestQuit()
{
    if (m_deps.quit)
        m_deps.quit();
}

void MenuBarPanelManager::openSettings()
{
    if (m_deps.router)
        m_deps.router->openSettings();
}

void MenuBarPanelManager::openRecording(const QString& id)
{
    if (m_deps.router)
        m_deps.router->openRecording(id);
}

} // namespace velquin
