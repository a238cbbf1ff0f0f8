// The panel's screens loaded for real on the test display (Xvfb), over the real view models.

#include "PanelRig.h"
#include "QuickTestSupport.h"
#include "SoundTestSupport.h"

#include "UI/Panel/OnboardingViewModel.h"
#include "UI/Panel/PanelQml.h"
#include "UI/Panel/RecordingListModel.h"
#include "UI/Panel/ThemeIcons.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QQmlContext>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

using namespace velquin;
using namespace velquin::test;

namespace {

struct CountingOnboardingDelegate : OnboardingDelegate
{
    int completions = 0;
    void onboardingDidComplete() override { ++completions; }
};

} // namespace

class TestPanelScreens : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"),
            "needs the test display: source scripts/services.sh; start_test_services");
        registerPanelQmlTypes();
    }

    void homeScreenListsSearchesAndLabels()
    {
        Rig rig;
        rig.add("A", 1000, QString("Budget review"), QString("We went through the hiring plan."),
            QString("Attendees: Ana, Ben\n# Budget"));
        rig.add("B", 2000, QString("Design sync"), QString("The budget for Q3 is tight, said Carla."));
        rig.add("C", 3000, QString("Failed one"), std::nullopt, std::nullopt,
            RecordingProcessingState::transcriptionFailed);
        rig.add("D", 4000, std::nullopt, QString("Standup notes"), std::nullopt,
            RecordingProcessingState::transcribing);
        rig.reload();
        WarningItem warning { "w", "Summaries are off", "Choose a model in Settings.", "",
            WarningSeverity::warning };
        rig.warnings.addWarning(warning);

        QStringList warnings;
        auto view = show("HomeView.qml", { { "viewModel", QVariant::fromValue(rig.vm.get()) } }, &warnings);
        QVERIFY2(view->rootObject(), qPrintable(warnings.join('\n')));
        auto* list = find<QQuickItem>(*view, "recordingsList");
        QTRY_COMPARE(list->property("count").toInt(), 4);
        const QImage home = grab(*view, "home");
        QCOMPARE(find<QQuickItem>(*view, "listHeader")->property("text").toString(), QString("Recent"));
        auto* record = find<QQuickItem>(*view, "recordButton");
        QVERIFY(distinctColours(home, rectOf(record)) > 5); // the button and its label are drawn

        QStringList unnamed = unnamedFocusableControls(view->rootObject());
        QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(", ")));

        // Typing into the search field narrows the list and shows the excerpt.
        auto* search = find<QQuickItem>(*view, "searchField");
        search->forceActiveFocus();
        typeText(view.get(), "budget");
        QTRY_COMPARE(rig.vm->searchQuery(), QString("budget"));
        QTRY_COMPARE(list->property("count").toInt(), 2);
        QTRY_COMPARE(
            find<QQuickItem>(*view, "listHeader")->property("text").toString(), QString("2 results"));
        QTRY_VERIFY(!rig.vm->snippetFor("B").isEmpty());
        grab(*view, "home-search");
        typeText(view.get(), "zzz");
        QTRY_COMPARE(rig.vm->searchQuery(), QString("budgetzzz"));
        QTRY_COMPARE(list->property("count").toInt(), 0);
        auto noMatch = [&] { return findItem(list->property("footerItem").value<QQuickItem*>(), "noMatch"); };
        QTRY_VERIFY2(noMatch() && noMatch()->isVisible(),
            qPrintable(QString("query %1 searching %2 filter %3 found %4 count %5")
                           .arg(rig.vm->searchQuery())
                           .arg(rig.vm->isSearching())
                           .arg(rig.vm->filterActive())
                           .arg(noMatch() != nullptr)
                           .arg(list->property("count").toInt())));
        QTest::keyClick(view.get(), Qt::Key_Escape); // clears the search
        QTRY_COMPARE(list->property("count").toInt(), 4);

        // A row's topic menu starts with its first real row, never with an empty one: with no topics
        // yet "New Topic…", later the topics.
        auto firstTopicMenuRow = [&](const QString& id) -> QString {
            // The rows are made again once the search is cleared.
            QQuickItem* tag = nullptr;
            if (!QTest::qWaitFor([&] { return (tag = findItem(view->rootObject(), "topicTag:" + id)); }, 3000))
                return QStringLiteral("no tag");
            auto* menu = tag->findChild<QObject*>("topicMenu");
            if (!menu)
                return QStringLiteral("no menu");
            QMetaObject::invokeMethod(menu, "open");
            if (!QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 3000))
                return QStringLiteral("not opened");
            QString first;
            for (int i = 0; i < menu->property("count").toInt(); ++i) {
                QQuickItem* item = nullptr;
                QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, i));
                // What the row drawn at the top of the menu says.
                if (item && item->isVisible() && item->height() > 0 && item->y() < 1)
                    first = item->property("text").toString();
            }
            QMetaObject::invokeMethod(menu, "close");
            QTest::qWaitFor([&] { return !menu->property("visible").toBool(); }, 3000);
            return first;
        };
        QCOMPARE(firstTopicMenuRow("A"), QStringLiteral("New Topic\u2026"));

        // Label a recording through the new-topic card from the keyboard, then filter by it.
        QMetaObject::invokeMethod(view->rootObject(), "beginTopicCreation", Q_ARG(QVariant, QVariant("B")));
        QTRY_VERIFY(find<QQuickItem>(*view, "topicOverlay")->isVisible());
        QTRY_VERIFY(find<QQuickItem>(*view, "topicNameField")->hasActiveFocus());
        typeText(view.get(), "Sales");
        grab(*view, "home-new-topic");
        QTest::keyClick(view.get(), Qt::Key_Return);
        QTRY_VERIFY(!find<QQuickItem>(*view, "topicOverlay")->isVisible());
        const std::optional<Topic> sales = rig.topics.topicForRecording("B");
        QVERIFY(sales);
        QCOMPARE(sales->name, QString("Sales"));
        QVERIFY(find<QQuickItem>(*view, "filterButton")->isVisible());
        rig.vm->setSelectedTopicID(sales->id);
        QTRY_COMPARE(list->property("count").toInt(), 1);
        grab(*view, "home-topic-filter");
        rig.vm->setSelectedTopicID(std::nullopt);
        QTRY_COMPARE(list->property("count").toInt(), 4);
        QCOMPARE(firstTopicMenuRow("A"), QStringLiteral("Sales"));

        // Rename and delete a row from the keyboard: F2, a name, Return; then Delete and confirm.
        list->setProperty("currentIndex", 3); // "Budget review", the oldest
        list->forceActiveFocus();
        QTRY_VERIFY(view->activeFocusItem() && view->activeFocusItem()->inherits("QQuickItemDelegate"));
        QTest::keyClick(view.get(), Qt::Key_F2);
        QTRY_VERIFY(view->activeFocusItem() && view->activeFocusItem()->objectName() == "renameField");
        QTest::keyClick(view.get(), Qt::Key_A, Qt::ControlModifier);
        typeText(view.get(), "Budget");
        QTest::keyClick(view.get(), Qt::Key_Return);
        QTRY_COMPARE(rig.row("A")->applicationName, std::optional<QString>("Budget"));
        QTRY_VERIFY(view->activeFocusItem() && view->activeFocusItem()->inherits("QQuickItemDelegate"));
        QTest::keyClick(view.get(), Qt::Key_Delete);
        auto* dialog = view->rootObject()->findChild<QObject*>("deleteDialog");
        QTRY_VERIFY(dialog->property("visible").toBool());
        grab(*view, "home-delete-confirm");
        auto* confirm = dialog->findChild<QQuickItem*>("acceptButton");
        QVERIFY(confirm);
        for (int i = 0; i < 6 && !confirm->hasActiveFocus(); ++i)
            QTest::keyClick(view.get(), Qt::Key_Tab);
        QVERIFY(confirm->hasActiveFocus());
        QTest::keyClick(view.get(), Qt::Key_Space);
        QTRY_VERIFY(!rig.row("A"));
        QTRY_COMPARE(list->property("count").toInt(), 3);
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    // From the keyboard alone, in the light and the dark palette: Tab reaches every control and
    // each one shows it has the keyboard (also the highlighted record button and a switch that
    // is on); Enter presses the focused button, and a dialog opens on its default answer.
    void keyboardFocusShowsAndEnterPresses_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void keyboardFocusShowsAndEnterPresses()
    {
        QFETCH(bool, dark);
        const QPalette saved = QGuiApplication::palette();
        if (dark)
            QGuiApplication::setPalette(darkPalette());
        auto restore = qScopeGuard([&] { QGuiApplication::setPalette(saved); });
        const QString suffix = dark ? "-dark" : "-light";

        // Onboarding, with the meetings switch on.
        FakeUserPreferencesRepository preferences;
        auto permissions = std::make_shared<FakePermissions>();
        OnboardingViewModel onboarding(permissions, preferences);
        CountingOnboardingDelegate delegate;
        onboarding.setDelegate(&delegate);
        QStringList warnings;
        auto view = show("OnboardingView.qml", { { "viewModel", QVariant::fromValue(&onboarding) } }, &warnings);
        QTRY_VERIFY(onboarding.isMicrophoneEnabled());
        auto* meetings = find<QQuickItem>(*view, "meetingsCard")->findChild<QQuickItem*>("toggle");
        meetings->forceActiveFocus();
        const bool wasOn = meetings->property("checked").toBool();
        QTest::keyClick(view.get(), Qt::Key_Return); // Enter flips a switch too
        QTRY_COMPARE(meetings->property("checked").toBool(), !wasOn);
        if (wasOn) {
            QTest::keyClick(view.get(), Qt::Key_Return);
            QTRY_VERIFY(meetings->property("checked").toBool());
        }
        QStringList reached;
        QStringList hidden = controlsWithoutVisibleFocus(*view, 20, &reached);
        QVERIFY2(hidden.isEmpty(), qPrintable(hidden.join(", ")));
        QVERIFY2(reached.size() >= 3, qPrintable(reached.join(", ")));
        auto* next = find<QQuickItem>(*view, "continueButton");
        for (int i = 0; i < 20 && !next->hasActiveFocus(); ++i)
            QTest::keyClick(view.get(), Qt::Key_Tab);
        QVERIFY(next->hasActiveFocus());
        grab(*view, "onboarding-focus" + suffix);
        QTest::keyClick(view.get(), Qt::Key_Return);
        QTRY_COMPARE(delegate.completions, 1);
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
        view.reset();

        // Home, with recordings and a label (so the search, filter and topic tags show).
        Rig rig;
        rig.add("A", 1000, QString("Budget review"));
        rig.add("B", 2000, QString("Design sync"));
        rig.topics.assignTopic(rig.topics.createTopic("Sales", 0)->id, "B");
        rig.reload();
        rig.vm->setMicrophoneEnabled(true);
        view = show("HomeView.qml", { { "viewModel", QVariant::fromValue(rig.vm.get()) } }, &warnings);
        auto closeFirst = qScopeGuard([&] { view.reset(); }); // before the rig goes
        QTRY_COMPARE(find<QQuickItem>(*view, "recordingsList")->property("count").toInt(), 2);
        view->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(view.get()));
        auto* record = find<QQuickItem>(*view, "recordButton");
        view->rootObject()->forceActiveFocus(); // the screen starts on the record button
        QTRY_VERIFY(record->hasActiveFocus());
        reached.clear();
        hidden = controlsWithoutVisibleFocus(*view, 30, &reached);
        QVERIFY2(hidden.isEmpty(), qPrintable(hidden.join(", ")));
        QVERIFY2(reached.size() >= 6, qPrintable(reached.join(", "))); // record, switch, search, filter, rows
        record->forceActiveFocus(Qt::TabFocusReason);
        grab(*view, "home-focus" + suffix);
        QTest::keyClick(view.get(), Qt::Key_Enter);
        QTRY_VERIFY(rig.vm->isRecording());

        // The discard question opens on Cancel (discarding destroys the recording): Enter keeps it.
        auto* discard = find<QQuickItem>(*view, "discardButton");
        discard->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(view.get(), Qt::Key_Return);
        auto* dialog = view->rootObject()->findChild<QObject*>("discardDialog");
        QTRY_VERIFY(dialog->property("opened").toBool());
        QTRY_VERIFY(dialog->findChild<QQuickItem*>("cancelButton")->hasActiveFocus());
        grab(*view, "home-discard-default" + suffix);
        QTest::keyClick(view.get(), Qt::Key_Return);
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QVERIFY(rig.vm->isRecording());
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    // A row's topic menu and its context menu from the keyboard: Enter opens, arrows move, Enter
    // chooses, Escape closes and gives the keyboard back; "Rename…" chosen there starts the rename.
    void rowMenusFromTheKeyboard()
    {
        Rig rig;
        rig.add("A", 1000, QString("Budget review"));
        const QString sales = rig.topics.createTopic("Sales", 0)->id;
        rig.reload();
        QStringList warnings;
        auto view = show("HomeView.qml", { { "viewModel", QVariant::fromValue(rig.vm.get()) } }, &warnings);
        auto* list = find<QQuickItem>(*view, "recordingsList");
        QTRY_COMPARE(list->property("count").toInt(), 1);
        auto* tag = find<QQuickItem>(*view, "topicTag:A");
        view->rootObject()->forceActiveFocus(); // the screen has the keyboard (on its record button)
        tag->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(view.get(), Qt::Key_Return);
        auto* menu = tag->findChild<QObject*>("topicMenu");
        QTRY_VERIFY(menu->property("opened").toBool());
        QTest::keyClick(view.get(), Qt::Key_Escape);
        QTRY_VERIFY(!menu->property("visible").toBool());
        QTRY_VERIFY(tag->hasActiveFocus());
        QTest::keyClick(view.get(), Qt::Key_Return);
        QTRY_VERIFY(menu->property("opened").toBool());
        QTest::keyClick(view.get(), Qt::Key_Down); // "Sales"
        QTRY_COMPARE(menu->property("currentIndex").toInt(), 0);
        grab(*view, "home-topic-menu");
        QTest::keyClick(view.get(), Qt::Key_Return);
        QTRY_COMPARE(rig.topics.topicForRecording("A").value_or(Topic {}).id, sales);
        QTRY_VERIFY(!menu->property("visible").toBool());

        // The context menu: Menu key, down to "Rename…", Enter.
        list->setProperty("currentIndex", 0);
        list->property("currentItem").value<QQuickItem*>()->forceActiveFocus(Qt::TabFocusReason);
        QTRY_VERIFY(view->activeFocusItem() && view->activeFocusItem()->inherits("QQuickItemDelegate"));
        QTest::keyClick(view.get(), Qt::Key_Menu);
        QTest::keyClick(view.get(), Qt::Key_Down); // "Open"
        QTest::keyClick(view.get(), Qt::Key_Down); // "Rename…"
        QTest::keyClick(view.get(), Qt::Key_Return);
        QTRY_VERIFY(view->activeFocusItem() && view->activeFocusItem()->objectName() == "renameField");
        QCOMPARE(view->activeFocusItem()->property("text").toString(), QString("Budget review"));
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    // A recording that starts, ends or goes elsewhere changes the list while a row is being renamed:
    // what was typed and the keyboard stay in the rename field.
    void renameSurvivesListChanges()
    {
        Rig rig;
        rig.add("A", 1000, QString("Budget review"));
        rig.add("B", 2000, QString("Design sync"));
        rig.reload();
        QStringList warnings;
        auto view = show("HomeView.qml", { { "viewModel", QVariant::fromValue(rig.vm.get()) } }, &warnings);
        auto* list = find<QQuickItem>(*view, "recordingsList");
        QTRY_COMPARE(list->property("count").toInt(), 2);
        list->setProperty("currentIndex", 1); // "Budget review"
        list->forceActiveFocus();
        QTest::keyClick(view.get(), Qt::Key_F2);
        QTRY_VERIFY(view->activeFocusItem() && view->activeFocusItem()->objectName() == "renameField");
        QTest::keyClick(view.get(), Qt::Key_A, Qt::ControlModifier);
        typeText(view.get(), "Quarterly");

        const auto renameText = [&] {
            QQuickItem* field = view->activeFocusItem();
            return field && field->objectName() == "renameField" ? field->property("text").toString()
                                                                 : QString("(the keyboard left the field)");
        };
        rig.add("C", 3000, QString("Started meanwhile")); // a new row above
        rig.reload();
        QTRY_COMPARE(list->property("count").toInt(), 3);
        QCOMPARE(renameText(), QString("Quarterly"));
        await(rig.repository.deleteRecording("B"));
        rig.reload();
        QTRY_COMPARE(list->property("count").toInt(), 2);
        QCOMPARE(renameText(), QString("Quarterly"));
        // Rows in another order are made afresh: the new row takes up the draft.
        QList<RecordingListing> reordered = rig.vm->recordings()->items();
        std::reverse(reordered.begin(), reordered.end());
        rig.vm->recordings()->setItems(reordered);
        QTRY_COMPARE(renameText(), QString("Quarterly"));
        grab(*view, "home-rename-kept");

        typeText(view.get(), "s");
        QTest::keyClick(view.get(), Qt::Key_Return);
        QTRY_COMPARE(rig.row("A")->applicationName, std::optional<QString>("Quarterlys"));
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    // Also drawn in the desktop's dark palette.
    void emptyStateAndErrorToast()
    {
        Rig rig;
        const QPalette saved = QGuiApplication::palette();
        QGuiApplication::setPalette(darkPalette());
        QStringList warnings;
        auto view = show("HomeView.qml", { { "viewModel", QVariant::fromValue(rig.vm.get()) } }, &warnings);
        const QImage image = grab(*view, "home-empty-dark");
        QGuiApplication::setPalette(saved);
        QVERIFY(qGray(image.pixel(5, 400)) < 60); // the panel's background follows the palette
        QVERIFY(find<QQuickItem>(*view, "emptyState")->isVisible());
        QVERIFY(!find<QQuickItem>(*view, "searchField")->isVisible());
        rig.processing.m_delegate->processingDidFail("X", ProcessingError::networkError("offline"));
        QTRY_VERIFY(find<QQuickItem>(*view, "errorToast")->isVisible());
        grab(*view, "home-empty-toast");
        QTRY_VERIFY_WITH_TIMEOUT(!rig.vm->showErrorToast(), 5000); // it hides by itself
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    // Started and stopped from the panel's own button, against the test sound server: the level
    // meter follows the tone that plays meanwhile, and the stopped recording is queued.
    void recordingFromThePanelMovesTheMeter()
    {
        QVERIFY2(soundServerAvailable(), qPrintable(soundServerMissingMessage()));
        Rig rig(std::make_shared<RecordingSessionManager>());
        rig.vm->setMicrophoneEnabled(true);
        QStringList warnings;
        auto view = show("HomeView.qml", { { "viewModel", QVariant::fromValue(rig.vm.get()) } }, &warnings);
        auto* record = find<QQuickItem>(*view, "recordButton");
        record->forceActiveFocus();
        QTest::keyClick(view.get(), Qt::Key_Space);
        QTRY_VERIFY_WITH_TIMEOUT(rig.coordinator.state().kind == RecordingState::Kind::recording, 10000);
        QVERIFY(find<QQuickItem>(*view, "discardButton")->isVisible());
        QVERIFY(!find<QQuickItem>(*view, "microphoneSwitch")->isEnabled());

        const QString tone
            = makeWave(rig.env.root(), "tone.wav", 48000, 2, { "synth", "20", "sine", "440", "vol", "0.5" });
        Player player(tone);
        auto* meter = find<QQuickItem>(*view, "liveLevelMeter");
        QTRY_VERIFY_WITH_TIMEOUT(meter->property("level").toDouble() > 0.05, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(
            find<QQuickItem>(*view, "subtitle")->property("text").toString() != "Recording \u2014 0:00",
            5000);
        grab(*view, "home-recording");
        QVERIFY(meter->property("displayFraction").toDouble() > 0.3);

        const QString id = rig.controller->currentRecordingIDText();
        QTest::keyClick(view.get(), Qt::Key_Space); // the button still has the focus: stop
        QTRY_VERIFY(!rig.vm->isRecording());
        rig.settle();
        const RecordingInfo row = *rig.row(id);
        QCOMPARE(row.state, RecordingProcessingState::recorded);
        QVERIFY(QFileInfo(row.recordingURL.toLocalFile()).size() > 1000);
        QCOMPARE(rig.processing.enqueued.size(), 1);
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    void onboardingCompletesFromTheKeyboard()
    {
        FakeUserPreferencesRepository preferences;
        auto permissions = std::make_shared<FakePermissions>();
        permissions->screen = false;
        OnboardingViewModel vm(permissions, preferences);
        CountingOnboardingDelegate delegate;
        vm.setDelegate(&delegate);
        QStringList warnings;
        auto view = show("OnboardingView.qml", { { "viewModel", QVariant::fromValue(&vm) } }, &warnings);
        QVERIFY2(view->rootObject(), qPrintable(warnings.join('\n')));
        QTRY_VERIFY(vm.isMicrophoneEnabled());
        QTRY_VERIFY(find<QQuickItem>(*view, "restartNote")->isVisible());
        grab(*view, "onboarding");
        QStringList unnamed = unnamedFocusableControls(view->rootObject());
        QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(", ")));

        // The meetings switch asks; refused, it stays off.
        auto* meetings = find<QQuickItem>(*view, "meetingsCard")->findChild<QQuickItem*>("toggle");
        meetings->forceActiveFocus();
        QTest::keyClick(view.get(), Qt::Key_Space);
        QTRY_COMPARE(permissions->screenRequests, 1);
        QVERIFY(!meetings->property("checked").toBool());

        find<QQuickItem>(*view, "continueButton")->forceActiveFocus();
        QTest::keyClick(view.get(), Qt::Key_Space);
        QTRY_COMPARE(delegate.completions, 1);
        QVERIFY(preferences.preferences.onboarded);

        preferences.failWrites = true;
        QTest::keyClick(view.get(), Qt::Key_Space);
        QTRY_VERIFY(find<QQuickItem>(*view, "errorToast")->isVisible());
        grab(*view, "onboarding-error");
        QCOMPARE(delegate.completions, 1);
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    // Icons are the desktop theme's, by freedesktop names: every name the screens use is found in
    // the fallback theme the install commands bring, a theme of the user's own wins over it, and
    // each icon is drawn in the colour asked for.
    void iconsComeFromTheDesktopTheme()
    {
        QTemporaryDir dir;
        QFile qml(dir.filePath("Icons.qml"));
        QVERIFY(qml.open(QIODevice::WriteOnly));
        qml.write("import QtQuick\nimport \"qrc:/Velquin/Panel\"\n"
                  "Rectangle { color: \"white\"\n"
                  "  SymbolIcon { objectName: \"delete\"; x: 10; y: 10; name: \"trash\"; size: 32; color: \"#ff0000\" }\n"
                  "  SymbolIcon { objectName: \"deleteGreen\"; x: 60; y: 10; name: \"trash\"; size: 32; color: \"#00a000\" } }\n");
        qml.close();

        const QStringList savedPaths = QIcon::themeSearchPaths();
        const QString savedTheme = QIcon::themeName();
        auto restore = qScopeGuard([&] {
            QIcon::setThemeSearchPaths(savedPaths);
            QIcon::setThemeName(savedTheme);
        });
        // The user's theme: its bin is a plain filled square.
        QDir(dir.path()).mkpath("icons/UserTheme/scalable/places");
        QFile index(dir.filePath("icons/UserTheme/index.theme"));
        QVERIFY(index.open(QIODevice::WriteOnly));
        index.write("[Icon Theme]\nName=UserTheme\nDirectories=scalable/places\n\n"
                    "[scalable/places]\nSize=32\nType=Scalable\nMinSize=8\nMaxSize=512\n");
        index.close();
        QFile bin(dir.filePath("icons/UserTheme/scalable/places/user-trash-symbolic.svg"));
        QVERIFY(bin.open(QIODevice::WriteOnly));
        bin.write("<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'><rect width='16' height='16' fill='#000'/></svg>");
        bin.close();
        QIcon::setThemeSearchPaths(QStringList { dir.filePath("icons") } + savedPaths);
        QIcon::setThemeName("UserTheme");

        QStringList warnings;
        auto view = show(QUrl::fromLocalFile(qml.fileName()).toString(), {}, &warnings);
        QVERIFY2(view->rootObject(), qPrintable(warnings.join('\n')));
        const auto share = [](const QImage& image, const QRect& box, QRgb colour) {
            int hits = 0;
            for (int y = box.top(); y <= box.bottom(); ++y)
                for (int x = box.left(); x <= box.right(); ++x) {
                    const QRgb p = image.pixel(x, y);
                    hits += qAbs(qRed(p) - qRed(colour)) < 40 && qAbs(qGreen(p) - qGreen(colour)) < 40
                        && qAbs(qBlue(p) - qBlue(colour)) < 40;
                }
            return double(hits) / (box.width() * box.height());
        };
        QImage image = view->grabWindow();
        image.save(screenshotFolder() + "/icons-user-theme.png");
        const QRect red = rectOf(find<QQuickItem>(*view, "delete"));
        QVERIFY2(share(image, red.adjusted(2, 2, -2, -2), qRgb(255, 0, 0)) > 0.95,
            qPrintable(QString::number(share(image, red, qRgb(255, 0, 0))))); // the user's square, in red
        view.reset();

        // Without it, the fallback theme's bin: drawn in the colour asked for, not a filled square.
        QIcon::setThemeName(savedTheme);
        view = show(QUrl::fromLocalFile(qml.fileName()).toString(), {}, &warnings);
        image = view->grabWindow();
        image.save(screenshotFolder() + "/icons-fallback-theme.png");
        const QRect green = rectOf(find<QQuickItem>(*view, "deleteGreen"));
        const double greenShare = share(image, green, qRgb(0, 160, 0));
        QVERIFY2(greenShare > 0.1 && greenShare < 0.8, qPrintable(QString::number(greenShare)));

        // Every name the screens use is found.
        const QVariantMap names = find<QQuickItem>(*view, "delete")->property("themeNames").toMap();
        QVERIFY(names.size() > 30);
        QStringList missing;
        for (auto it = names.begin(); it != names.end(); ++it)
            if (!ThemeIconProvider::has(it.value().toString().split(',')))
                missing << it.key();
        for (const char* name : { "computer", "radio", "radio-checked", "avatar-default", "pan-down",
                 "dialog-error", "weather-overcast" })
            if (!ThemeIconProvider::has({ QString(name) }))
                missing << name;
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(", ")));
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    void sharedComponents()
    {
        QStringList warnings;
        auto view = show(
            QUrl::fromLocalFile(QStringLiteral(VELQUIN_TEST_QML_DIR "/ComponentGallery.qml")).toString(), {},
            &warnings);
        QVERIFY2(view->rootObject(), qPrintable(warnings.join('\n')));
        grab(*view, "components");

        // Meter: which bars are lit and how far the edge bar is raised (share of the span above the
        // baseline), for levels 0, 0.001, 0.01, 0.1, 0.5, 1.
        const QList<QPair<int, double>> expected
            = { { 0, 0.0 }, { 1, 0.004 }, { 2, 0.083 }, { 4, 0.18 }, { 6, 0.98 }, { 8, 1.0 } };
        for (int m = 0; m < expected.size(); ++m) {
            auto* meter = find<QQuickItem>(*view, QString("meter%1").arg(m));
            QTRY_VERIFY(findItem(meter, "bar7"));
            const double full = meter->height();
            int lit = 0;
            for (int i = 0; i < 8; ++i) {
                auto* bar = findItem(meter, QString("bar%1").arg(i));
                if (bar->opacity() > 0.5)
                    ++lit;
            }
            QCOMPARE(lit, expected[m].first);
            if (lit > 0) {
                auto* edge = findItem(meter, QString("bar%1").arg(lit - 1));
                QTRY_VERIFY2(qAbs((edge->height() / full - 0.18) / 0.82 - expected[m].second) < 0.02,
                    qPrintable(QString("meter %1: %2").arg(m).arg(edge->height() / full)));
            }
        }
        QVERIFY(!findItem(find<QQuickItem>(*view, "meterNoBars"), "bar0"));

        QCOMPARE(find<QQuickItem>(*view, "narrowCard")->width(), 100.0);
        QCOMPARE(find<QQuickItem>(*view, "wideCard")->width(), 360.0);
        QVERIFY(find<QQuickItem>(*view, "actionCard")->findChild<QQuickItem*>("buttonRow")->isVisible());
        QVERIFY(find<QQuickItem>(*view, "actionCard")->findChild<QQuickItem*>("footer")->isVisible());
        QVERIFY(!find<QQuickItem>(*view, "noActionCard")->findChild<QQuickItem*>("buttonRow")->isVisible());
        QVERIFY(!find<QQuickItem>(*view, "noActionCard")->findChild<QQuickItem*>("footer")->isVisible());
        QVERIFY(find<QQuickItem>(*view, "actionShort")->width() >= 100);
        QVERIFY(find<QQuickItem>(*view, "pillText")->width() < find<QQuickItem>(*view, "pillIcon")->width());
        // The green fill: half the pill at 0.5, all of it above 1, none while not downloading.
        auto* half = find<QQuickItem>(*view, "downloadHalf");
        QTRY_COMPARE(half->findChild<QQuickItem*>("progressFill")->width(), half->width() / 2);
        auto* over = find<QQuickItem>(*view, "downloadOver");
        QTRY_COMPARE(over->findChild<QQuickItem*>("progressFill")->width(), over->width());
        QVERIFY(
            !find<QQuickItem>(*view, "downloadIdle")->findChild<QQuickItem*>("progressFill")->isVisible());

        auto* back = find<QQuickItem>(*view, "backHeader");
        back->forceActiveFocus();
        QTest::keyClick(view.get(), Qt::Key_Escape);
        QCOMPARE(back->property("backs").toInt(), 1);

        // Close clears the binding before the dismissal runs.
        auto* alert = find<QQuickItem>(*view, "alert");
        alert->forceActiveFocus();
        QTest::keyClick(view.get(), Qt::Key_Escape);
        QTRY_VERIFY(!view->rootObject()->property("alertPresented").toBool());
        QVERIFY(!view->rootObject()->property("presentedWhenDismissed").toBool());
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }
};

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    TestPanelScreens test;
    return QTest::qExec(&test, argc, argv);
}

#include "TestPanelScreens.moc"
