#include "App/MenuBarPanelManager.h"
#include "FakeUserPreferencesRepository.h"
#include "TestEnvironment.h"
#include "UI/Common/MenuBarRouter.h"
#include "UI/Common/PanelStyle.h"
#include "UI/Common/RecordingController.h"

#include <QApplication>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QtTest>

using namespace velquin;

namespace {

// The panel without a tray host (an ordinary window), over fakes.
struct Rig
{
    test::TestEnvironment env;
    QQmlEngine engine;
    MenuBarRouter router;
    RecordingController recording { RecordingController::Dependencies {} };
    test::FakeUserPreferencesRepository preferences;
    bool screenCapture = true;
    std::unique_ptr<MenuBarPanelManager> panel;

    Rig()
    {
        MenuBarPanelManager::Dependencies d;
        d.engine = &engine;
        d.router = &router;
        d.recordingController = &recording;
        d.preferences = &preferences;
        d.screenCaptureGate = [this]() -> QCoro::Task<bool> { co_return screenCapture; };
        panel = std::make_unique<MenuBarPanelManager>(std::move(d));
    }
    bool onboarded()
    {
        test::await(panel->refreshOnboardingState());
        return panel->isOnboarded();
    }
};

} // namespace

class TestPanelManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qmlRegisterSingletonInstance("Velquin", 1, 0, "PanelStyle", &PanelStyle::instance());
        qmlRegisterUncreatableType<MenuBarRouter>("Velquin", 1, 0, "MenuBarRouter", "held by the panel");
    }

    // Asking for the panel (a second start, a notification) while it is open keeps it open.
    void showOnlyOpens()
    {
        Rig rig;
        QVERIFY(!rig.panel->hasTray());
        rig.panel->show();
        QVERIFY(rig.panel->isShown());
        QVERIFY(rig.panel->window()->errors().isEmpty());
        QVERIFY(rig.panel->window()->rootObject());
        rig.panel->show();
        QVERIFY(rig.panel->isShown());
        rig.panel->show();
        QVERIFY(rig.panel->isShown());
        rig.panel->togglePopover(); // the tray click still closes it
        QVERIFY(!rig.panel->isShown());
        rig.panel->show();
        QVERIFY(rig.panel->isShown());
    }

    void onboardingGate_data()
    {
        QTest::addColumn<bool>("onboarded");
        QTest::addColumn<bool>("screenCapture");
        QTest::addColumn<bool>("unreadable");
        QTest::addColumn<bool>("expected");
        QTest::newRow("done, titles readable") << true << true << false << true;
        QTest::newRow("done, titles refused") << true << false << false << false;
        QTest::newRow("not done") << false << true << false << false;
        QTest::newRow("store unreadable") << false << false << true << true;
    }
    void onboardingGate()
    {
        QFETCH(bool, onboarded);
        QFETCH(bool, screenCapture);
        QFETCH(bool, unreadable);
        QFETCH(bool, expected);
        Rig rig;
        rig.preferences.preferences.onboarded = onboarded;
        rig.preferences.failReads = unreadable;
        rig.screenCapture = screenCapture;
        QCOMPARE(rig.onboarded(), expected);
    }

    // A Wayland session without X11 has no window titles to allow: the gate lets the user through
    // (detection then says titles are unavailable) instead of keeping them in onboarding.
    void waylandSessionPassesTheGate()
    {
        const QByteArray display = qgetenv("DISPLAY");
        const QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
        qunsetenv("DISPLAY");
        qputenv("WAYLAND_DISPLAY", "wayland-0");
        const bool passes = test::await(MenuBarPanelManager::defaultScreenCaptureGate());
        if (display.isNull())
            qunsetenv("DISPLAY");
        else
            qputenv("DISPLAY", display);
        if (wayland.isNull())
            qunsetenv("WAYLAND_DISPLAY");
        else
            qputenv("WAYLAND_DISPLAY", wayland);
        QVERIFY(passes);
    }

    // Finishing onboarding leaves the onboarding screen once the store says so.
    void completingOnboardingLeavesTheOnboardingScreen()
    {
        Rig rig;
        rig.preferences.preferences.onboarded = false;
        QVERIFY(!rig.onboarded());
        QSignalSpy changed(rig.panel.get(), &MenuBarPanelManager::isOnboardedChanged);
        rig.panel->completeOnboarding();
        QTRY_VERIFY(rig.panel->isOnboarded());
        QVERIFY(rig.preferences.preferences.onboarded);
    }
};

QTEST_MAIN(TestPanelManager)
#include "TestPanelManager.moc"
