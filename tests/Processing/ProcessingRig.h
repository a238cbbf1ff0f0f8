#pragma once

#include "Platform/Defaults.h"
#include "Processing/ProcessingCoordinator.h"
#include "Transcription/RecordingSpeakerStore.h"

#include "FakeUserPreferencesRepository.h"
#include "ProcessingFakes.h"
#include "TestEnvironment.h"

#include <QCoreApplication>
#include <QtTest>

namespace velquin::test {

using S = RecordingProcessingState;

// One coordinator over fakes, with its own folders.
struct Rig
{
    test::TestEnvironment env;
    Defaults defaults { env.configHome() + QStringLiteral("/defaults.json") };
    RecordingSpeakerStore speakers { env.dataHome() + QStringLiteral("/Speakers") };
    test::FakeRecordingRepository repo;
    test::FakeTranscriptionService transcription;
    test::FakeSummarizationService summaries;
    test::FakeUserPreferencesRepository preferences;
    test::DelegateRecorder delegate;
    TranscriptionProgressTracker tracker;
    std::unique_ptr<ProcessingCoordinator> coordinator;
    // The coordinator's waits (the relay's phase estimate); real timers when not set.
    std::function<QCoro::Task<void>(double, std::stop_token)> sleep;

    Rig() { preferences.preferences.autoSummarizeEnabled = true; }

    // Builds the coordinator; the launch's recovery has ended unless told otherwise.
    ProcessingCoordinator& start(bool recoveryFinished = true)
    {
        ProcessingCoordinator::Dependencies deps;
        deps.speakerStore = &speakers;
        deps.defaults = &defaults;
        deps.releaseLanguageModelCache = [] {};
        deps.sleep = sleep;
        coordinator
            = std::make_unique<ProcessingCoordinator>(repo, summaries, transcription, preferences, deps);
        coordinator->setDelegate(&delegate);
        coordinator->setTranscriptionProgressTracker(&tracker);
        if (recoveryFinished)
            coordinator->recordingRecoveryFinished();
        return *coordinator;
    }
    void enqueue(ProcessingRequest request, const QString& id, std::optional<QString> instructions = {})
    {
        test::await(coordinator->enqueue(request, id, instructions));
    }
    // Enqueues and returns once the job's transcription has begun (and is held, when `hold` is set).
    bool enqueueUntilTranscribing(ProcessingRequest request, const QString& id)
    {
        const int before = transcription.calls;
        enqueue(request, id);
        return waitUntil([&] { return transcription.calls == before + 1; });
    }
    void settle()
    {
        test::await(coordinator->waitForRepair());
        test::await(coordinator->waitUntilIdle());
        QCoreApplication::processEvents(); // delegate calls
        QCoreApplication::processEvents();
    }
    template <typename Pred> bool waitUntil(Pred pred, int ms = 3000) { return QTest::qWaitFor(pred, ms); }
};

// A wait that ends at once: the relay's phase estimate runs out as soon as the job starts.
inline QCoro::Task<void> noWait(double, std::stop_token stop)
{
    if (stop.stop_requested())
        throw CancellationError();
    co_return;
}

inline QList<S> states(std::initializer_list<S> list)
{
    return QList<S>(list);
}

} // namespace velquin::test
