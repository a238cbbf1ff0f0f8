// The panel's screens loaded for real on the test display (Xvfb), over the real view models.

#include "PanelRig.h"
#include "QuickTestSupport.h"
#include "SoundTestSupport.h"

#include "UI/Panel/OnboardingViewModel.h"
#include "UI/Panel/PanelQml.h"
#include "UI/Panel/RecordingListModel.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QRegularExpression>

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

        // The row's menus, built when they first open: its context menu, and the topic tag's menu,
        // which offers the topics there are.
        list->setProperty("currentIndex", 0);
        QQuickItem* focusedRow = nullptr;
        QTRY_VERIFY((focusedRow = list->property("currentItem").value<QQuickItem*>()));
        QVERIFY(QMetaObject::invokeMethod(focusedRow, "popupMenu", Q_ARG(QVariant, true)));
        QObject* rowMenu = nullptr;
        QTRY_VERIFY((rowMenu = focusedRow->findChild<QObject*>("rowMenu")) && rowMenu->property("opened").toBool());
        QVERIFY(QMetaObject::invokeMethod(rowMenu, "close"));
        QTRY_VERIFY(!rowMenu->property("visible").toBool());
        auto* tag = focusedRow->findChild<QQuickItem*>("topicTag");
        QVERIFY(tag);
        QVERIFY(QMetaObject::invokeMethod(tag, "popupMenu"));
        QObject* topicMenu = tag->findChild<QObject*>("topicMenu");
        QVERIFY(topicMenu);
        QTRY_VERIFY(topicMenu->property("opened").toBool());
        QStringList offered;
        for (int i = 0; i < topicMenu->property("count").toInt(); ++i) {
            QQuickItem* item = nullptr;
            QMetaObject::invokeMethod(topicMenu, "itemAt", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, i));
            if (item && item->isVisible())
                offered.append(item->property("text").toString());
        }
        QVERIFY2(!offered.filter(QRegularExpression(QStringLiteral("^Sales"))).isEmpty(), qPrintable(offered.join(", ")));
        QVERIFY(QMetaObject::invokeMethod(topicMenu, "close"));
        QTRY_VERIFY(!topicMenu->property("visible").toBool());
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
