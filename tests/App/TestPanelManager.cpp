#include "App/ExportDialog.h"
#include "App/MenuBarPanelManager.h"
#include "App/OverlayWindow.h"
#include "FakeUserPreferencesRepository.h"
#include "HttpTestPeer.h"
#include "PanelFakes.h"
#include "PanelRig.h"
#include "Platform/Defaults.h"
#include "Platform/X11WindowList.h"
#include "RecordingRig.h"
#include "TestEnvironment.h"
#include "UI/Common/MenuBarRouter.h"
#include "UI/Common/OverlayManager.h"
#include "UI/Common/PanelStyle.h"
#include "UI/Common/RecordingController.h"
#include "UI/Common/UpdaterManager.h"
#include "UI/Panel/OnboardingViewModel.h"
#include "UI/Panel/PanelQml.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QImage>
#include <QJsonArray>
#include <QPalette>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>

using namespace velquin;

namespace {

// The panel without a tray host (an ordinary window), over fakes.
struct Rig
{
    test::TestEnvironment env;
    // The home screen's view model over a store of its own.
    test::Rig home;
    QQmlEngine engine;
    MenuBarRouter router;
    RecordingController recording { RecordingController::Dependencies {} };
    test::FakeUserPreferencesRepository preferences;
    std::shared_ptr<test::FakePermissions> permissions = std::make_shared<test::FakePermissions>();
    OnboardingViewModel onboarding { permissions, preferences };
    bool screenCapture = true;
    Defaults defaults { env.configHome() + "/defaults.json" };
    UpdaterManager updater { defaults };
    std::unique_ptr<MenuBarPanelManager> panel;

    explicit Rig(QObject* summary = nullptr)
    {
        MenuBarPanelManager::Dependencies d;
        d.summary = summary;
        d.engine = &engine;
        d.router = &router;
        d.recordingController = &recording;
        d.home = home.vm.get();
        d.onboarding = &onboarding;
        d.preferences = &preferences;
        d.updaterManager = &updater;
        d.screenCaptureGate = [this]() -> QCoro::Task<bool> { co_return screenCapture; };
        panel = std::make_unique<MenuBarPanelManager>(std::move(d));
    }
    bool onboarded()
    {
        test::await(panel->refreshOnboardingState());
        return panel->isOnboarded();
    }
};

QPalette themePalette(bool dark)
{
    QPalette p;
    const QColor window = dark ? QColor("#2b2b2b") : QColor("#f4f4f4");
    const QColor text = dark ? QColor("#eeeeee") : QColor("#1a1a1a");
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, dark ? QColor("#1e1e1e") : QColor("#ffffff"));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, dark ? QColor("#3c3c3c") : QColor("#e6e6e6"));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Mid, dark ? QColor("#505050") : QColor("#b0b0b0"));
    p.setColor(QPalette::PlaceholderText, dark ? QColor("#a8a8a8") : QColor("#5e5e5e"));
    return p;
}

// Saves a screenshot under the build folder and checks that it shows something: more than a
// flat fill, on the palette's background.
void checkScreenshot(const QImage& image, const QString& name, bool dark, QSize size)
{
    QVERIFY2(!image.isNull(), qPrintable(name));
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(folder);
    QVERIFY(image.save(folder + QLatin1Char('/') + name + QStringLiteral(".png")));
    QCOMPARE(image.size() / image.devicePixelRatio(), size);
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            colours.insert(image.pixel(x, y));
    QVERIFY2(colours.size() > 20, qPrintable(QString("%1: %2 colours").arg(name).arg(colours.size())));
    // Sampled inside the card/panel, away from the text.
    const QColor background = image.pixelColor(image.width() - 30, image.height() / 2 + 2);
    if (dark)
        QVERIFY2(background.lightnessF() < 0.35, qPrintable(name + ": " + background.name()));
    else
        QVERIFY2(background.lightnessF() > 0.65, qPrintable(name + ": " + background.name()));
}

// The largest difference in lightness between the item's pixels and the panel at its corner.
double symbolContrast(const QImage& shot, const QQuickItem& item)
{
    const qreal dpr = shot.devicePixelRatio();
    const QRect area = item.mapRectToScene(QRectF(0, 0, item.width(), item.height())).toRect();
    const double panel = shot.pixelColor(area.topLeft() * dpr).lightnessF();
    double contrast = 0;
    for (int y = int(area.top() * dpr); y < int(area.bottom() * dpr); ++y)
        for (int x = int(area.left() * dpr); x < int(area.right() * dpr); ++x)
            contrast = std::max(contrast, std::abs(shot.pixelColor(x, y).lightnessF() - panel));
    return contrast;
}

// An item of the window by name, popups' contents included.
QQuickItem* findIn(QQuickItem* item, const QString& name)
{
    if (!item)
        return nullptr;
    if (item->objectName() == name)
        return item;
    if (auto* child = item->findChild<QQuickItem*>(name))
        return child;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = findIn(child, name))
            return found;
    return nullptr;
}

} // namespace

class TestPanelManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        registerPanelQmlTypes();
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

    // At the program's start the panel is built over several turns of the event loop. It opens
    // whole: its screen is in place when the window first shows, hidden for the first frame
    // only, with the keyboard where an ordinary open puts it. Asking again while it is built
    // makes no second window, and a close meanwhile cancels the open.
    void preparedPanelOpensWhole()
    {
        QString focusedAtOnce;
        {
            Rig rig;
            rig.preferences.preferences.onboarded = true;
            rig.panel->show();
            QTRY_VERIFY(rig.panel->window()->activeFocusItem());
            focusedAtOnce = rig.panel->window()->activeFocusItem()->objectName();
        }
        QVERIFY(!focusedAtOnce.isEmpty());

        Rig rig;
        rig.preferences.preferences.onboarded = true;
        rig.panel->prepare();
        rig.panel->show();
        QVERIFY(!rig.panel->isShown()); // nothing is built in the caller's turn
        bool wholeWhenShown = false;
        connect(rig.panel.get(), &MenuBarPanelManager::shownChanged, this, [&](bool shown) {
            if (!shown)
                return;
            QQuickItem* root = rig.panel->window()->rootObject();
            wholeWhenShown = root && root->findChild<QQuickItem*>("searchField");
        });
        rig.panel->prepare();
        rig.panel->show();
        QTRY_VERIFY(rig.panel->isShown());
        QVERIFY(wholeWhenShown);
        const QWindowList windows = QGuiApplication::topLevelWindows();
        QCOMPARE(std::count_if(windows.begin(), windows.end(),
                     [](QWindow* w) { return w->title() == QStringLiteral("Velquin"); }),
            1);
        QQuickView* window = rig.panel->window();
        QVERIFY(window->errors().isEmpty());
        QTRY_VERIFY(window->rootObject()->isVisible()); // shown from the second frame on
        QVERIFY(!window->rootObject()->property("screensInSlices").toBool());
        QTRY_VERIFY(window->activeFocusItem());
        QCOMPARE(window->activeFocusItem()->objectName(), focusedAtOnce);
        checkScreenshot(window->grabWindow(), QStringLiteral("panel-built-in-slices"), false,
            QSize(560, 540));

        // A first start (not onboarded) opens straight on onboarding.
        Rig first;
        bool onboardingWhenShown = false;
        connect(first.panel.get(), &MenuBarPanelManager::shownChanged, this, [&](bool shown) {
            QQuickItem* root = shown ? first.panel->window()->rootObject() : nullptr;
            onboardingWhenShown = root && root->findChild<QQuickItem*>("continueButton")
                && !root->findChild<QQuickItem*>("searchField");
        });
        first.panel->prepare();
        first.panel->show();
        QTRY_VERIFY(first.panel->isShown());
        QVERIFY(onboardingWhenShown);

        Rig closed;
        closed.panel->prepare();
        closed.panel->show();
        closed.panel->close();
        QTRY_VERIFY(closed.panel->window() && closed.panel->window()->rootObject());
        QTest::qWait(100);
        QVERIFY(!closed.panel->isShown());
        closed.panel->show(); // and it still opens when asked again
        QTRY_VERIFY(closed.panel->isShown());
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

    // An X server without a window manager publishes no window list. That is no refusal: a user who
    // finished onboarding used to be sent back to it at every opening of the panel on such a display.
    void displayWithoutWindowListPassesTheGate()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
            QSKIP("Xvfb is not installed");
        // A display of our own, with no window manager on it; it writes its number when ready.
        QProcess server;
        server.start(QStringLiteral("Xvfb"),
            { QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                QStringLiteral("320x240x24") });
        QVERIFY(server.waitForStarted(5000));
        QByteArray number;
        while (!number.contains('\n') && server.waitForReadyRead(10000))
            number += server.readAllStandardOutput();
        QVERIFY2(number.contains('\n'), "Xvfb did not start");
        const QByteArray bare = ':' + number.trimmed();
        try {
            X11WindowList(bare).readWindows();
            QFAIL("the bare display lists windows");
        } catch (const WindowListError& error) {
            QCOMPARE(error.errorCase(), WindowListError::Case::noWindowList);
        }

        const QByteArray display = qgetenv("DISPLAY");
        qputenv("DISPLAY", bare);
        const bool passes = test::await(MenuBarPanelManager::defaultScreenCaptureGate());
        if (display.isNull())
            qunsetenv("DISPLAY");
        else
            qputenv("DISPLAY", display);
        server.terminate();
        server.waitForFinished(5000);
        QVERIFY(passes);
    }

    // The panel opens on the onboarding screen until onboarding is stored; Continue there stores it,
    // and the panel moves on to the home screen. A failed save keeps the onboarding screen.
    void onboardingScreenLeadsHome()
    {
        Rig rig;
        rig.preferences.preferences.onboarded = false;
        rig.panel->show();
        QQuickView* window = rig.panel->window();
        QTRY_VERIFY(window->isExposed());
        QVERIFY(!rig.onboarded());
        QQuickItem* root = window->rootObject();
        QQuickItem* continueButton = nullptr;
        QTRY_VERIFY((continueButton = root->findChild<QQuickItem*>("continueButton")));
        QVERIFY(continueButton->isVisible());
        QTRY_COMPARE(window->activeFocusItem(), continueButton); // the keyboard is on Continue
        QVERIFY(!root->findChild<QQuickItem*>("searchField"));

        rig.preferences.failWrites = true;
        QTest::keyClick(window, Qt::Key_Space);
        QTRY_VERIFY(rig.onboarding.showErrorToast());
        QVERIFY(!rig.onboarded());

        rig.preferences.failWrites = false;
        QSignalSpy changed(rig.panel.get(), &MenuBarPanelManager::isOnboardedChanged);
        QTest::mouseClick(window, Qt::LeftButton, {},
            continueButton->mapToScene(QPointF(continueButton->width() / 2, continueButton->height() / 2))
                .toPoint());
        QTRY_VERIFY(rig.panel->isOnboarded());
        QVERIFY(rig.preferences.preferences.onboarded);
        QCOMPARE(changed.count(), 1);
        QTRY_VERIFY(root->findChild<QQuickItem*>("searchField"));
    }

    // The About card from the keyboard: version, build, the installation-ID notice, and the update
    // check with its outcome, in the light and the dark palette.
    void aboutCard_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void aboutCard()
    {
        QFETCH(bool, dark);
        const QPalette saved = QGuiApplication::palette();
        QGuiApplication::setPalette(themePalette(dark));
        const QString savedVersion = QCoreApplication::applicationVersion();
        QCoreApplication::setApplicationVersion(QStringLiteral("1.4.2"));
        test::HttpTestPeer feed;
        feed.server().Get("/feed.json", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(
                "{\"version\": \"9.9.0\", \"url\": \"https://example.org/velquin\"}", "application/json");
        });
        {
            Rig rig;
            rig.defaults.setString(UpdaterManager::kFeedURLKey, feed.baseUrl() + "/feed.json");
            rig.preferences.preferences.onboarded = true;
            rig.panel->show();
            QQuickView* panel = rig.panel->window();
            QTRY_VERIFY(panel->isExposed());
            QTRY_VERIFY(rig.panel->isOnboarded());
            QQuickItem* aboutButton = nullptr;
            QTRY_VERIFY((aboutButton = findIn(panel->contentItem(), "aboutButton")));
            aboutButton->forceActiveFocus();
            QTest::keyClick(panel, Qt::Key_Space);
            QQuickItem* check = nullptr;
            QTRY_VERIFY((check = findIn(panel->contentItem(), "checkForUpdates")) && check->isVisible());
            const auto text = [&](const char* name) {
                QQuickItem* item = findIn(panel->contentItem(), QLatin1String(name));
                return item && item->isVisible() ? item->property("text").toString() : QString();
            };
            QCOMPARE(text("aboutVersion"), QStringLiteral("Version: 1.4.2"));
            QCOMPARE(text("aboutBuild"), QString()); // this build has no number
            QCOMPARE(text("aboutInstallationID"),
                QStringLiteral(
                    "A random ID is used to count unique installations. It cannot be linked to you."));
            QCOMPARE(check->property("text").toString(), QStringLiteral("Check for Updates\u2026"));
            QTRY_VERIFY(check->hasActiveFocus()); // the card takes the keyboard

            QTest::keyClick(panel, Qt::Key_Return);
            QTRY_COMPARE(text("aboutUpdateResult"), QStringLiteral("Velquin 9.9.0 is available."));
            QTRY_VERIFY(findIn(panel->contentItem(), "openUpdatePage")->isVisible());
            QVERIFY(check->hasActiveFocus());
            QObject* popup = aboutButton->findChild<QObject*>("aboutPopup");
            QVERIFY(popup);
            QCOMPARE(qRound(popup->property("width").toReal()), 280);
            QTest::qWait(50);
            checkScreenshot(
                panel->grabWindow(), "about-" + QString(dark ? "dark" : "light"), dark, QSize(560, 540));

            // A numbered build shows its number; a program without a version says so.
            panel->rootObject()->setProperty("buildNumber", QStringLiteral("417"));
            QCOMPARE(text("aboutBuild"), QStringLiteral("Build: 417"));
            QCoreApplication::setApplicationVersion(QString());
            QTRY_COMPARE(text("aboutVersion"), QStringLiteral("Version: \u2014"));
        }
        QCoreApplication::setApplicationVersion(savedVersion);
        QGuiApplication::setPalette(saved);
    }

    // Moving between the routed screens fades the new one in over 0.18 s; the step from onboarding
    // to the screens is not animated.
    void routeChangesFadeIn()
    {
        test::RecordingRig recordings;
        Rig rig(recordings.vm.get());
        rig.preferences.preferences.onboarded = false;
        rig.panel->show();
        QQuickView* panel = rig.panel->window();
        QTRY_VERIFY(panel->isExposed());
        QObject* fade = panel->rootObject()->findChild<QObject*>("routeFade");
        QVERIFY(fade);
        QCOMPARE(fade->property("duration").toInt(), 180);
        rig.preferences.preferences.onboarded = true;
        QVERIFY(rig.onboarded());
        QVERIFY(!fade->property("running").toBool());

        rig.router.openRecording(QStringLiteral("none"));
        QVERIFY(fade->property("running").toBool());
        QTRY_VERIFY(!fade->property("running").toBool());
        QQuickItem* screen = nullptr;
        for (QQuickItem* child : panel->rootObject()->childItems())
            if (child->inherits("QQuickLoader"))
                screen = child;
        QVERIFY(screen);
        QCOMPARE(screen->opacity(), 1.0);
        rig.router.goHome();
        QVERIFY(fade->property("running").toBool());
    }

    // Dragging the overlay moves it with the pointer and remembers its place once, when the drag
    // ends: no settings write for every mouse move.
    void overlayDragSavesItsPlaceWhenReleased()
    {
        test::TestEnvironment env;
        QQmlEngine engine;
        Defaults defaults(env.configHome() + "/defaults.json");
        OverlayManager overlay;
        OverlayWindow window(overlay, &engine, defaults);
        overlay.update(ActiveMeetingInfo { "Zoom", "Weekly sync" }, false, 0, 0);
        QQuickView* view = window.view();
        QVERIFY(view);
        QTRY_VERIFY(view->isExposed());
        const QPoint start = view->position();
        // Pressed on the card's empty middle (the label), moved 30 px right in six steps.
        const QPoint at(60, OverlayWindow::kHeight / 2);
        QTest::mousePress(view, Qt::LeftButton, {}, at);
        for (int step = 1; step <= 6; ++step)
            QTest::mouseMove(view, at + QPoint(5, 0));
        QCOMPARE(view->position(), start + QPoint(30, 0));
        QVERIFY2(!defaults.contains(OverlayWindow::kOriginKey), "the place was saved during the drag");
        QTest::mouseRelease(view, Qt::LeftButton, {}, at + QPoint(5, 0));
        const QJsonArray left { view->x(), view->y() };
        QVERIFY(view->x() >= start.x() + 30);
        QCOMPARE(defaults.value(OverlayWindow::kOriginKey).toArray(), left);
        QVERIFY(defaults.flush());
        Defaults reopened(env.configHome() + "/defaults.json");
        QCOMPARE(reopened.value(OverlayWindow::kOriginKey).toArray(), left);
    }

    // Export asks where with a save dialog of its own (Qt's, as this test desktop offers none):
    // it says "Save", proposes the recording's title and date, and takes a typed full path.
    void exportAsksWhereWithASaveDialog_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void exportAsksWhereWithASaveDialog()
    {
        QFETCH(bool, dark);
        const QPalette saved = QApplication::palette();
        QApplication::setPalette(themePalette(dark));
        test::RecordingRig rig;
        const RecordingInfo a = rig.add(QStringLiteral("A"), RecordingProcessingState::completed,
            QStringLiteral("words"), std::nullopt, QStringLiteral("Weekly sync"));
        rig.load(QStringLiteral("A"));
        bool closed = false;
        const QString proposed = SummaryViewModel::exportFileName(a);
        QPointer<QFileDialog> dialog
            = askExportDestination(*rig.vm, QStringLiteral("A"), proposed, nullptr, [&] { closed = true; });
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->isVisible());
        QVERIFY(dialog->isWindow());
        QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptSave);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Export Recording"));
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        QCOMPARE(name->text(), proposed);
        QVERIFY(proposed.startsWith(QStringLiteral("Weekly sync ")));
        auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        QVERIFY(buttons && buttons->button(QDialogButtonBox::Save));
        QVERIFY(!buttons->button(QDialogButtonBox::Open));
        QVERIFY(dialog->width() >= 600 && dialog->height() >= 400);
        checkScreenshot(dialog->grab().toImage(), QStringLiteral("export-dialog-") + (dark ? "dark" : "light"),
            dark, dialog->size());

        // A full path typed over the proposed name.
        const QString typed = rig.env.root() + QStringLiteral("/typed/Weekly sync.caf");
        QVERIFY(QDir().mkpath(rig.env.root() + QStringLiteral("/typed")));
        name->setText(typed);
        QTest::keyClick(name, Qt::Key_Return);
        QTRY_VERIFY(closed);
        QTRY_VERIFY2(!rig.vm->isExporting() && QFile::exists(typed), qPrintable(rig.vm->actionMessage()));
        QFile copy(typed);
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), QByteArray("recorded audio of A"));
        QVERIFY(rig.vm->actionMessage().isEmpty());
        QCOMPARE(rig.vm->exportStatus(), QStringLiteral("Exported \u201cWeekly sync.caf\u201d"));
        QApplication::setPalette(saved);
    }

    // The panel and both overlay cards in the light and the dark palette.
    void screenshots_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void screenshots()
    {
        QFETCH(bool, dark);
        const QPalette saved = QGuiApplication::palette();
        QGuiApplication::setPalette(themePalette(dark));
        const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
        {
            Rig rig;
            rig.preferences.preferences.onboarded = true;
            rig.panel->show();
            QQuickView* panel = rig.panel->window();
            QTRY_VERIFY(panel->isExposed());
            QTRY_VERIFY(rig.panel->isOnboarded());
            // The header's symbols are drawn, in ink that stands out from the panel in either palette
            // (the quit symbol is an image that may take a frame to appear).
            for (const char* name : { "settingsButton", "quitButton" }) {
                auto* symbolButton = panel->rootObject()->findChild<QQuickItem*>(name);
                QVERIFY2(symbolButton, name);
                QTRY_VERIFY2(symbolContrast(panel->grabWindow(), *symbolButton) > 0.35, name);
            }
            const QImage shot = panel->grabWindow();
            checkScreenshot(shot, "panel-" + theme, dark, QSize(560, 540));
            // The controls follow the palette too, not the style's own light colours.
            auto* button = panel->rootObject()->findChild<QQuickItem*>("searchField");
            QVERIFY(button);
            const QPointF inside = button->mapToScene(QPointF(button->width() - 6, button->height() / 2));
            const double buttonLightness
                = shot.pixelColor(inside.toPoint() * shot.devicePixelRatio()).lightnessF();
            QVERIFY2(dark ? buttonLightness < 0.4 : buttonLightness > 0.6,
                qPrintable(QString::number(buttonLightness)));
            QVERIFY(panel->activeFocusItem()); // the keyboard lands on a control

            Defaults defaults(rig.env.configHome() + "/defaults.json");
            OverlayManager overlay;
            OverlayWindow window(overlay, &rig.engine, defaults);
            overlay.update(ActiveMeetingInfo { "Zoom", "Weekly sync" }, false, 0, 0);
            QVERIFY(window.view() && window.view()->isVisible());
            QVERIFY(window.view()->errors().isEmpty());
            QTRY_VERIFY(window.view()->isExposed());
            checkScreenshot(window.view()->grabWindow(), "overlay-offer-" + theme, dark, QSize(274, 42));
            overlay.update(std::nullopt, true, 754, 0.4f);
            checkScreenshot(window.view()->grabWindow(), "overlay-recording-" + theme, dark, QSize(274, 42));
        }
        QGuiApplication::setPalette(saved);
    }
};

QTEST_MAIN(TestPanelManager)
#include "TestPanelManager.moc"
