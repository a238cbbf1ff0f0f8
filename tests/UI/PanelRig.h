#pragma once

#include "FakeUserPreferencesRepository.h"
#include "PanelFakes.h"
#include "TestEnvironment.h"

#include "Audio/RecordingFileManager.h"
#include "Platform/Defaults.h"
#include "Store/CoreDataManager.h"
#include "Store/RecordingRepository.h"
#include "Transcription/RecordingSpeakerStore.h"
#include "UI/Common/RecordingController.h"
#include "UI/Common/WarningManager.h"
#include "UI/Panel/TopicStore.h"
#include "UI/Panel/VelquinViewModel.h"

#include <QFile>
#include <QSignalSpy>
#include <QThreadPool>
#include <QtTest>

namespace velquin::test {

// The panel over the real store in a temporary folder, with fakes of capture, processing,
// detection and permissions.
struct Rig
{
    TestEnvironment env;
    CoreDataManager store { QStringLiteral("VelquinDataModel"), false };
    RecordingRepository repository { store };
    std::shared_ptr<FakeSessionManager> session = std::make_shared<FakeSessionManager>();
    // The fake capture unless a test brings the real one.
    std::shared_ptr<RecordingSessionManaging> sessionManager;
    RecordingCoordinator coordinator;
    FakeProcessingCoordinator processing;
    FakeUserPreferencesRepository preferences;
    FakeMeetingDetection detection;
    std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
    WarningManager warnings;
    Defaults defaults { env.configHome() + "/defaults.json" };
    RecordingSpeakerStore speakers { env.dataHome() + "/Velquin/Speakers" };
    TopicStore topics { env.dataHome() + "/Velquin/topics.json" };
    std::unique_ptr<RecordingController> controller;
    std::unique_ptr<VelquinViewModel> vm;

    explicit Rig(std::shared_ptr<RecordingSessionManaging> realSessions = nullptr)
        : sessionManager(realSessions ? realSessions : session)
        , coordinator(sessionManager, std::make_shared<RecordingFileManager>())
    {
        build();
    }

    // Store work that the view model left running (a row's re-read after a notification) ends
    // before the store goes, as the program's container makes sure at quit.
    ~Rig()
    {
        vm.reset();
        controller.reset();
        async::backgroundPool().waitForDone();
        QThreadPool::globalInstance()->waitForDone();
    }

    void build()
    {
        vm.reset();
        controller.reset();
        RecordingController::Dependencies c;
        c.recordingCoordinator = &coordinator;
        c.recordingRepository = &repository;
        c.processingCoordinator = &processing;
        c.defaults = &defaults;
        c.speakerStore = &speakers;
        controller = std::make_unique<RecordingController>(c);
        VelquinViewModel::Dependencies d;
        d.recording = controller.get();
        d.recordingRepository = &repository;
        d.store = &store;
        d.processingCoordinator = &processing;
        d.warningManager = &warnings;
        d.userPreferencesRepository = &preferences;
        d.meetingDetectionService = &detection;
        d.permissionsHelper = permissions;
        d.topicStore = &topics;
        d.speakerStore = &speakers;
        d.defaults = &defaults;
        d.openSettingsProgram = [](const QStringList&) { return false; };
        vm = std::make_unique<VelquinViewModel>(d);
        QSignalSpy loaded(vm.get(), &VelquinViewModel::recordingsLoaded);
        if (!loaded.wait(5000))
            qFatal("the recordings list did not load");
    }

    RecordingInfo add(const QString& id, qint64 createdSecs, std::optional<QString> title = std::nullopt,
        std::optional<QString> transcript = std::nullopt, std::optional<QString> summary = std::nullopt,
        RecordingProcessingState state = RecordingProcessingState::completed)
    {
        RecordingRepository pinned(
            store, [createdSecs] { return QDateTime::fromSecsSinceEpoch(createdSecs, Qt::UTC); });
        const QString path = env.root() + "/" + id + ".caf";
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write("audio");
        file.close();
        await(pinned.createRecording(id, QDateTime::fromSecsSinceEpoch(createdSecs, Qt::UTC),
            QUrl::fromLocalFile(path), std::nullopt, false, title));
        if (transcript)
            await(pinned.updateTranscription(id, *transcript));
        if (summary)
            await(pinned.updateSummary(id, *summary));
        await(pinned.updateState(id, state));
        return *await(repository.fetchRecording(id));
    }

    // A full load; a row refresh started meanwhile drops its result (so it never brings back an
    // older row), in which case the load is asked for again.
    void reload()
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            QSignalSpy loaded(vm.get(), &VelquinViewModel::recordingsLoaded);
            vm->loadRecordings();
            if (loaded.wait(2000))
                return;
        }
        qFatal("the recordings list did not load");
    }

    QStringList displayedIDs() const
    {
        QStringList ids;
        for (const RecordingListing& item : vm->displayedRecordings())
            ids << item.id;
        return ids;
    }

    // Sets the query and waits for its search to finish.
    void search(const QString& query)
    {
        QSignalSpy changed(vm.get(), &VelquinViewModel::displayedRecordingsChanged);
        vm->setSearchQuery(query);
        if (vm->trimmedSearchQuery())
            QTRY_VERIFY_WITH_TIMEOUT(!vm->isSearching(), 5000);
    }

    void settle() { await(controller->waitUntilSettled()); }
    std::optional<RecordingInfo> row(const QString& id) { return await(repository.fetchRecording(id)); }
};

} // namespace velquin::test
