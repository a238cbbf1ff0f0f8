#include "App/DependencyContainer.h"
#include "Audio/RecordingCoordinator.h"
#include "Detection/AudioProcessController.h"
#include "Detection/MeetingDetectionService.h"
#include "FakeSecretStore.h"
#include "LLM/LLMServiceType.h"
#include "Platform/Defaults.h"
#include "Processing/CloudProcessingService.h"
#include "Processing/ProcessingCoordinator.h"
#include "Store/RecordingRepositoryType.h"
#include "TestEnvironment.h"
#include "UI/Common/RecordingController.h"
#include "UI/Common/WarningManager.h"

#include <QtTest>

using namespace velquin;

namespace {

DependencyContainer::Options options(Defaults& defaults)
{
    DependencyContainer::Options o;
    o.inMemory = true;
    o.defaults = &defaults;
    o.secretStore = std::make_unique<test::FakeSecretStore>();
    o.detection = false;
    return o;
}

} // namespace

class TestDependencyContainer : public QObject
{
    Q_OBJECT

private slots:
    void buildsEachServiceOnceOnFirstUse()
    {
        test::TestEnvironment env;
        Defaults defaults(env.configHome() + "/defaults.json");
        DependencyContainer container(options(defaults));
        QVERIFY(!container.hasBuiltStore());

        WarningManagerType& warnings = container.warningManager();
        QVERIFY(!container.hasBuiltStore()); // the warnings list needs no store
        QCOMPARE(&container.warningManager(), &warnings);

        ProcessingCoordinator& processing = container.processingCoordinator();
        QVERIFY(container.hasBuiltStore());
        QCOMPARE(&container.processingCoordinator(), &processing);
        QCOMPARE(&container.recordingRepository(), &container.recordingRepository());
        QCOMPARE(&container.llmService(), &container.llmService());
        QCOMPARE(&container.recordingCoordinator(), &container.recordingCoordinator());
        QCOMPARE(
            container.recordingFileManager().get(), container.recordingCoordinator().fileManager().get());

        // The queue is wired with the switch and the tracker; without a relay address there is no
        // relay client.
        QCOMPARE(processing.cloudPreferences(), &container.cloudPreferences());
        QVERIFY(!processing.cloudService());
        QVERIFY(!container.cloudPreferences().useCloud());

        // The processing card names a model as the settings do, never by its file name.
        QCOMPARE(processing.modelDisplayName(QStringLiteral("openai_whisper-large-v3-v20240930_turbo")),
            QStringLiteral("Whisper Large v3 Turbo"));
        QCOMPARE(processing.modelDisplayName(QStringLiteral("parakeet-tdt-0.6b-v3")),
            QStringLiteral("Parakeet TDT 0.6B v3"));

        // The recording controls and the queue share the one coordinator and repository.
        RecordingController& controls = container.recordingController();
        QCOMPARE(&container.recordingController(), &controls);
        QVERIFY(!controls.isRecording());

        // The recording coordinator's detection service holds a controller of its own.
        auto& appDetection
            = dynamic_cast<MeetingAppDetectionService&>(container.meetingAppDetectionService());
        QVERIFY(appDetection.processController);
        QVERIFY(appDetection.processController != &container.audioProcessController());
    }

    void relayClientOnlyWithAnAddressFromTheSettings_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("built");
        QTest::newRow("none") << QString() << false;
        QTest::newRow("https") << "https://relay.example.org/" << true;
        QTest::newRow("plain http elsewhere") << "http://relay.example.org/" << false;
    }
    void relayClientOnlyWithAnAddressFromTheSettings()
    {
        QFETCH(QString, address);
        QFETCH(bool, built);
        test::TestEnvironment env;
        Defaults defaults(env.configHome() + "/defaults.json");
        if (!address.isEmpty())
            defaults.setString(CloudProcessingService::kRelayURLKey, address);
        // The switch was left on: it reads on only where a relay can take the jobs.
        defaults.setBool("velquin.cloud.useCloud", true);
        DependencyContainer container(options(defaults));
        QCOMPARE(container.processingCoordinator().cloudService() != nullptr, built);
        QCOMPARE(container.cloudProcessingService(), container.processingCoordinator().cloudService());
        CloudPreferences& cloud = container.cloudPreferences();
        QCOMPARE(cloud.isAvailable(), built);
        QCOMPARE(cloud.useCloud(), built);
        // Without a relay, turning it off and on again changes nothing, and the stored choice is kept.
        cloud.setUseCloud(false);
        cloud.setUseCloud(true);
        QCOMPARE(cloud.useCloud(), built);
        QCOMPARE(defaults.boolValue("velquin.cloud.useCloud"), std::optional<bool>(true));
    }

    void unreadableStoreThrowsAndIsKept()
    {
        test::TestEnvironment env;
        Defaults defaults(env.configHome() + "/defaults.json");
        QDir().mkpath(env.dataHome() + "/Velquin");
        const QString path = env.dataHome() + "/Velquin/VelquinDataModel.sqlite";
        const QByteArray garbage = QByteArray("the user's bytes, not a store\n").repeated(50);
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(garbage);
        }
        DependencyContainer::Options o = options(defaults);
        o.inMemory = false;
        DependencyContainer container(std::move(o));
        QVERIFY_THROWS_EXCEPTION(Error, container.recordingRepository());
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), garbage);
    }
};

QTEST_MAIN(TestDependencyContainer)
#include "TestDependencyContainer.moc"
