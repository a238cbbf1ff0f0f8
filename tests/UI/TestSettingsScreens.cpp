// The settings screen in a real window on the test display (Xvfb), over the real view models: each
// tab, a cloud key checked against a loopback provider, a summary model download from a loopback
// hub with its progress and stop, the prompt editor, the cloud switch and the tab bar.

#include "../Transcription/CloudTestPeer.h"
#include "PanelFakes.h"
#include "QuickTestSupport.h"
#include "SettingsRig.h"

#include "Processing/CloudProcessingService.h"
#include "Store/KeychainAPIValidator.h"
#include "UI/Common/UpdaterManager.h"
#include "UI/Common/WarningManager.h"
#include "UI/Settings/GeneralSettingsViewModel.h"
#include "UI/Settings/MeetingDetectionSettingsViewModel.h"
#include "UI/Settings/SettingsQml.h"

#include <QApplication>
#include <QScopeGuard>

using namespace velquin;
using namespace velquin::test;

namespace {

// The settings screen over a rig, with the program's other long-lived objects.
struct Screen
{
    SettingsRig& rig;
    WarningManager warnings;
    CloudPreferences cloud { rig.defaults };
    UpdaterManager updater { rig.defaults };
    KeychainAPIValidator validator { rig.keychain };
    FakeMeetingDetection detection;
    std::unique_ptr<WhisperModelsViewModel> whisper = rig.whisperModels();
    std::unique_ptr<MLXModelsViewModel> mlx = rig.mlxModels();
    std::unique_ptr<GeneralSettingsViewModel> general;
    MeetingDetectionSettingsViewModel meetings { detection, rig.preferences,
        std::make_shared<FakePermissions>() };
    QStringList warningsSeen;
    std::unique_ptr<QQuickView> view;

    explicit Screen(SettingsRig& r)
        : rig(r)
    {
        general = std::make_unique<GeneralSettingsViewModel>(
            GeneralSettingsViewModel::Dependencies { rig.llm.get(), &rig.preferences, &validator,
                &rig.keychain, &warnings, &rig.defaults, "/usr/bin/velquin" });
        view = show(QStringLiteral("qrc:/Velquin/Settings/SettingsView.qml"),
            { { "whisperModels", QVariant::fromValue<QObject*>(whisper.get()) },
                { "mlxModels", QVariant::fromValue<QObject*>(mlx.get()) },
                { "general", QVariant::fromValue<QObject*>(general.get()) },
                { "cloudPreferences", QVariant::fromValue<QObject*>(&cloud) },
                { "updaterManager", QVariant::fromValue<QObject*>(&updater) },
                { "meetingDetection", QVariant::fromValue<QObject*>(&meetings) } },
            &warningsSeen);
        view->setColor(QGuiApplication::palette().window().color());
    }

    QQuickItem* item(const QString& name) { return find<QQuickItem>(*view, name); }
    QQuickItem* maybe(const QString& name) { return findItem(view->rootObject(), name); }
    void click(const QString& name) { click(item(name)); }
    void click(QQuickItem* target)
    {
        QVERIFY2(target->isVisible(), qPrintable(target->objectName()));
        const QPoint centre = rectOf(target).center();
        QTest::mouseClick(view.get(), Qt::LeftButton, {}, centre);
    }
    QStringList tabs()
    {
        QStringList keys;
        for (const QString& key : { "general", "summaryModel", "cloud", "meetingDetection", "whisperModels" })
            if (auto* tab = maybe("tab:" + key); tab && tab->isVisible())
                keys << key;
        return keys;
    }
    QString selectedTab() { return view->rootObject()->property("selectedTab").toString(); }
};

} // namespace

class TestSettingsScreens : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"),
            "needs the test display: source scripts/services.sh; start_test_services");
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        registerSettingsQmlTypes();
    }

    // Every tab loads without a warning, draws something, and names its controls; the cloud
    // switch changes the tab bar.
    void everyTabLoadsAndTheCloudSwitchChangesTheTabs()
    {
        SettingsRig rig;
        {
            // No relay address is set up (none is built in): the switch stays off and says why.
            rig.defaults.setBool("velquin.cloud.useCloud", true); // left on in an earlier run
            Screen s(rig);
            QVERIFY2(s.view->rootObject(), qPrintable(s.warningsSeen.join('\n')));
            QCOMPARE(s.tabs(),
                QStringList({ "general", "summaryModel", "cloud", "meetingDetection", "whisperModels" }));
            QCOMPARE(s.selectedTab(), QStringLiteral("general"));
            for (const QString& key : s.tabs()) {
                s.click("tab:" + key);
                QTRY_COMPARE(s.selectedTab(), key);
                const QImage image = grab(*s.view, "settings-" + key);
                QVERIFY(distinctColours(image, QRect(0, 80, 560, 300)) > 10);
                const QStringList unnamed = unnamedFocusableControls(s.view->rootObject());
                QVERIFY2(unnamed.isEmpty(), qPrintable(key + ": " + unnamed.join(", ")));
            }
            s.click("tab:cloud");
            QVERIFY(!s.item("useCloudSwitch")->property("checked").toBool());
            QVERIFY(!s.item("useCloudSwitch")->isEnabled());
            QVERIFY(s.item("cloudCaption")
                        ->property("text")
                        .toString()
                        .startsWith("Off: no cloud server is set up"));
            QTest::mouseClick(s.view.get(), Qt::LeftButton, {}, rectOf(s.item("useCloudSwitch")).center());
            QTest::qWait(100);
            QVERIFY(!s.cloud.useCloud());
            QCOMPARE(s.tabs().size(), 5);
            QCOMPARE(rig.defaults.boolValue("velquin.cloud.useCloud"), std::optional<bool>(true)); // kept
            grab(*s.view, "settings-cloud-no-relay");
            QVERIFY2(s.warningsSeen.isEmpty(), qPrintable(s.warningsSeen.join('\n')));
        }
        {
            // The same in the dark palette: the dimmed switch and its caption stay readable.
            const QPalette saved = QGuiApplication::palette();
            QGuiApplication::setPalette(darkPalette());
            auto restore = qScopeGuard([saved] { QGuiApplication::setPalette(saved); });
            Screen s(rig);
            s.click("tab:cloud");
            QTRY_COMPARE(s.selectedTab(), QStringLiteral("cloud"));
            const QImage dark = grab(*s.view, "settings-cloud-no-relay-dark");
            QVERIFY(distinctColours(dark, rectOf(s.item("cloudCaption"))) > 5);
        }
        rig.defaults.setBool("velquin.cloud.useCloud", false);
        rig.defaults.setString(
            CloudProcessingService::kRelayURLKey, QStringLiteral("https://relay.example.com/velquin"));
        Screen s(rig);
        s.click("tab:cloud");
        QVERIFY(s.item("cloudCaption")->property("text").toString().startsWith("Off:"));
        s.click("useCloudSwitch");
        QTRY_VERIFY(s.cloud.useCloud());
        QCOMPARE(rig.defaults.boolValue("velquin.cloud.useCloud"), std::optional<bool>(true));
        QTRY_COMPARE(s.tabs(), QStringList({ "cloud", "meetingDetection" }));
        QCOMPARE(s.selectedTab(), QStringLiteral("cloud"));
        QVERIFY(s.item("cloudCaption")->property("text").toString().startsWith("On:"));
        s.click("automaticUpdatesSwitch");
        QTRY_VERIFY(!s.updater.automaticallyChecks());
        s.click("useCloudSwitch");
        QTRY_COMPARE(s.tabs().size(), 5);
        // Back (Escape) asks to leave.
        QSignalSpy closed(s.view->rootObject(), SIGNAL(closeRequested()));
        QTest::keyClick(s.view.get(), Qt::Key_Escape);
        QTRY_COMPARE(closed.count(), 1);
        QVERIFY2(s.warningsSeen.isEmpty(), qPrintable(s.warningsSeen.join('\n')));
    }

    // From the keyboard alone: Tab to the Cloud tab, open it, Tab to the switch and turn it on.
    void keyboardReachesTheTabsAndTheirControls()
    {
        SettingsRig rig;
        rig.defaults.setString(
            CloudProcessingService::kRelayURLKey, QStringLiteral("https://relay.example.com/velquin"));
        Screen s(rig);
        s.view->rootObject()->forceActiveFocus();
        for (int i = 0; i < 4; ++i)
            QTest::keyClick(s.view.get(), Qt::Key_Tab);
        QVERIFY(s.item("tab:cloud")->hasActiveFocus());
        QTest::keyClick(s.view.get(), Qt::Key_Space);
        QTRY_COMPARE(s.selectedTab(), QStringLiteral("cloud"));
        QTest::keyClick(s.view.get(), Qt::Key_Tab);
        QTest::keyClick(s.view.get(), Qt::Key_Tab);
        QTest::keyClick(s.view.get(), Qt::Key_Tab);
        QVERIFY(s.item("useCloudSwitch")->hasActiveFocus());
        QTest::keyClick(s.view.get(), Qt::Key_Space);
        QTRY_VERIFY(s.cloud.useCloud());
    }

    // Tab and Shift+Tab leave the prompt editor without typing into it, so nothing is saved; the
    // General tab's controls show the keyboard in the light and the dark palette.
    void tabLeavesThePromptEditor_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void tabLeavesThePromptEditor()
    {
        QFETCH(bool, dark);
        const QPalette saved = QGuiApplication::palette();
        if (dark)
            QGuiApplication::setPalette(darkPalette());
        auto restore = qScopeGuard([&] { QGuiApplication::setPalette(saved); });
        SettingsRig rig;
        Screen s(rig);
        QSignalSpy finished(s.general.get(), SIGNAL(actionFinished(QString)));
        auto* editor = s.item("promptEditor");
        QTRY_VERIFY(editor->isVisible());
        const QString before = editor->property("text").toString();
        editor->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(s.view.get(), Qt::Key_Tab);
        QTRY_VERIFY(!editor->hasActiveFocus());
        QVERIFY(s.view->activeFocusItem());
        QTest::keyClick(s.view.get(), Qt::Key_Tab, Qt::ShiftModifier);
        QTRY_VERIFY(editor->hasActiveFocus());
        QTest::keyClick(s.view.get(), Qt::Key_Backtab, Qt::ShiftModifier);
        QTRY_VERIFY(!editor->hasActiveFocus());
        QCOMPARE(editor->property("text").toString(), before);
        QTest::qWait(100);
        QCOMPARE(finished.count(), 0);
        QCOMPARE(rig.preferences.preferences.summaryPromptTemplate, std::optional<QString>());

        s.view->rootObject()->forceActiveFocus();
        QStringList reached;
        const QStringList hidden = controlsWithoutVisibleFocus(*s.view, 40, &reached);
        QVERIFY2(hidden.isEmpty(), qPrintable(hidden.join(", ")));
        QVERIFY2(reached.size() >= 6, qPrintable(reached.join(", ")));
        grab(*s.view, QString("settings-general-focus-") + (dark ? "dark" : "light"));
        QVERIFY2(s.warningsSeen.isEmpty(), qPrintable(s.warningsSeen.join('\n')));
    }

    void cloudKeyIsEnteredAndCheckedWithTheProvider()
    {
        CloudTestPeer peer;
        QVERIFY(
            RemoteTranscriptionProvider::overrideBaseURLForTesting("openai", QUrl(peer.baseUrl() + "/v1")));
        auto restore
            = qScopeGuard([] { RemoteTranscriptionProvider::overrideBaseURLForTesting("openai", QUrl()); });
        SettingsRig rig;
        Screen s(rig);
        s.click("tab:whisperModels");
        QTRY_VERIFY(s.maybe("row:openai:gpt-4o-transcribe-diarize"));
        auto* row = s.item("row:openai:gpt-4o-transcribe-diarize");
        s.click(row->findChild<QQuickItem*>("downloadPill"));
        QTRY_VERIFY(s.item("keyField:openai")->isVisible());
        peer.modelCheckStatus = 401;
        peer.modelCheckBody = R"({"error": {"message": "Incorrect API key provided"}})";
        s.item("keyField:openai")->forceActiveFocus();
        typeText(s.view.get(), "sk-wrong");
        QTest::keyClick(s.view.get(), Qt::Key_Return);
        QTRY_VERIFY(findItem(s.item("keyBox:openai"), "remoteError")->isVisible());
        grab(*s.view, "settings-key-refused");
        QVERIFY(rig.keychain.items.isEmpty());

        peer.modelCheckStatus = 200;
        peer.modelCheckBody = R"({"id": "gpt-4o-transcribe-diarize"})";
        s.item("keyField:openai")->setProperty("text", QString());
        s.item("keyField:openai")->forceActiveFocus();
        typeText(s.view.get(), "sk-good");
        QMetaObject::invokeMethod(s.item("keyField:openai"), "accepted");
        QTRY_VERIFY(s.whisper->downloadedModels().contains("openai:gpt-4o-transcribe-diarize"));
        QTRY_VERIFY(findItem(s.item("keyBox:openai"), "keySaved")->isVisible());
        grab(*s.view, "settings-key-saved");
        QCOMPARE(rig.keychain.items.value(RemoteTranscriptionProvider::openAI().keychainAccount()),
            QStringLiteral("sk-good"));
        QVERIFY2(s.warningsSeen.isEmpty(), qPrintable(s.warningsSeen.join('\n')));
    }

    void summaryModelDownloadShowsProgressAndStops()
    {
        auto peer = stallingGemmaPeer();
        SettingsRig rig(peer->endpoint());
        Screen s(rig);
        s.click("tab:summaryModel");
        QTRY_VERIFY(s.maybe("mlxRow:" + kGemmaID));
        // No model chosen yet: the window reads automatic.
        QCOMPARE(s.item("contextWindow")->property("displayText").toString(),
            QStringLiteral("Automatic (16k tokens)"));
        auto* row = s.item("mlxRow:" + kGemmaID);
        auto* pill = row->findChild<QQuickItem*>("downloadPill");
        QCOMPARE(pill->property("text").toString(), QStringLiteral("Download"));
        QVERIFY(s.item("mlxRow:" + kQwenID)->findChild<QQuickItem*>("needsMemory")->isVisible());
        s.click(pill);
        QTRY_VERIFY_WITH_TIMEOUT(pill->property("text").toString().endsWith("%"), 10000);
        grab(*s.view, "settings-summary-downloading");
        s.click(row->findChild<QQuickItem*>("cancelDownload"));
        QTRY_COMPARE(pill->property("text").toString(), QStringLiteral("Download"));
        peer->releaseSlowAnswers();
        QVERIFY(!s.item("mlxErrorBanner")->isVisible());
        // The context window follows the picker.
        QVERIFY(s.item("contextCaption")->property("text").toString().contains("14,848"));
        s.mlx->setContextOverride(32768);
        QTRY_VERIFY(s.item("overLimitWarning")->isVisible());
        grab(*s.view, "settings-summary-window");
        QVERIFY2(s.warningsSeen.isEmpty(), qPrintable(s.warningsSeen.join('\n')));
    }

    // What is typed last is what is stored; the OpenRouter choice without a key opens the alert,
    // which shows no stored key. Drawn in the dark palette.
    void generalTabInTheDarkPalette()
    {
        const QPalette saved = QGuiApplication::palette();
        QGuiApplication::setPalette(darkPalette());
        auto restore = qScopeGuard([saved] { QGuiApplication::setPalette(saved); });
        SettingsRig rig;
        rig.keychain.items.insert(kOpenRouterKeychainAccount, "sk-or-v1-secretsecret");
        rig.keychain.items.insert(kOpenRouterKeychainAccount, "short"); // stored but not valid
        Screen s(rig);
        QSignalSpy loaded(s.general.get(), &GeneralSettingsViewModel::loaded);
        QVERIFY(s.general->isLoaded() || loaded.wait());
        auto* editor = s.item("promptEditor");
        QTRY_VERIFY(!editor->property("text").toString().isEmpty());
        editor->forceActiveFocus();
        QTest::keyClick(s.view.get(), Qt::Key_End, Qt::ControlModifier);
        typeText(s.view.get(), "Keep it short.");
        QTRY_VERIFY(
            rig.preferences.preferences.summaryPromptTemplate.value_or("").endsWith("Keep it short."));
        QTRY_VERIFY(!s.general->isWritingPrompt());
        QVERIFY(rig.preferences.preferences.summaryPromptTemplate->endsWith("Keep it short."));
        const QImage image = grab(*s.view, "settings-general-dark");
        QVERIFY(qGray(image.pixel(5, 300)) < 60); // the screen follows the palette

        auto* picker = s.item("providerPicker");
        QQuickItem* openRouter = nullptr;
        QStringList providers;
        for (QQuickItem* child : picker->childItems()) {
            if (child->property("text").toString() == "OpenRouter")
                openRouter = child;
            if (child->property("text").isValid())
                providers << child->property("text").toString();
        }
        // The user reads where summaries are made, in this desktop's words.
        QCOMPARE(providers, QStringList({ "On this computer", "OpenRouter" }));
        QVERIFY(openRouter);
        s.click(openRouter);
        QTRY_VERIFY(s.maybe("apiKeyAlert") && s.item("apiKeyAlert")->isVisible());
        QCOMPARE(s.item("secretField")->property("text").toString(), QString()); // never prefilled
        QVERIFY(s.item("storedKeyHint")->property("text").toString().contains("\u2026"));
        QVERIFY(!s.item("storedKeyHint")->property("text").toString().contains("short"));
        QCOMPARE(s.general->selectedProvider(), LLMProvider::mlx);
        grab(*s.view, "settings-key-alert-dark");
        typeText(s.view.get(), "sk-or-v1");
        QTest::keyClick(s.view.get(), Qt::Key_Return);
        QTRY_VERIFY(s.item("keyError")->isVisible());
        QCOMPARE(rig.keychain.items.value(kOpenRouterKeychainAccount), QStringLiteral("short")); // unchanged
        QVERIFY2(s.warningsSeen.isEmpty(), qPrintable(s.warningsSeen.join('\n')));
    }
};

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    app.setApplicationVersion("1.0");
    TestSettingsScreens test;
    return QTest::qExec(&test, argc, argv);
}

#include "TestSettingsScreens.moc"
