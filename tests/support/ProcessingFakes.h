#pragma once

// In-memory stand-ins for the services a processing job calls, for the queue's logic. Header-only:
// only the processing tests include it.

#include "LLM/SummarizationService.h"
#include "Processing/CloudProcessingService.h"
#include "Processing/ProcessingCoordinator.h"
#include "Store/LLMError.h"
#include "Store/RecordingRepositoryType.h"
#include "Store/StoreError.h"
#include "Transcription/OpenAITranscriptionAPI.h"
#include "Transcription/TranscriptionError.h"
#include "Transcription/TranscriptionService.h"

#include <QCoroTimer>
#include <QMap>
#include <QSet>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

namespace velquin::test {

using namespace std::chrono_literals;

// Resumes from the event loop, as a real store or service does.
inline QCoro::Task<void> yieldToEventLoop(std::chrono::milliseconds delay = 0ms)
{
    co_await QCoro::sleepFor(delay);
}

// Waits while `held` is true, ending early (with CancellationError) when `stop` is requested.
inline QCoro::Task<void> holdWhile(const bool& held, std::stop_token stop = {})
{
    while (held) {
        if (stop.stop_requested())
            throw CancellationError();
        co_await QCoro::sleepFor(2ms);
    }
    if (stop.stop_requested())
        throw CancellationError();
}

class FakeRecordingRepository : public RecordingRepositoryType
{
public:
    QMap<QString, RecordingInfo> rows;
    QStringList log; // "id state" for every stored state, "id transcript", "id summary", "id title"
    bool failFetchAll = false;
    bool failStateWrites = false;
    QSet<QString> failStateWritesOf; // rows whose state changes fail
    bool failFetch = false;
    // A delay before a stored state of this kind lands (the write is in flight meanwhile).
    std::optional<RecordingProcessingState> slowState;
    std::chrono::milliseconds slowStateDelay { 0 };

    RecordingInfo& add(const QString& id, RecordingProcessingState state,
        std::optional<QString> transcript = {}, QString path = {})
    {
        RecordingInfo info;
        info.id = id;
        info.state = state;
        info.startDate = QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC).addSecs(rows.size() * 60);
        info.endDate = info.startDate.addSecs(30);
        info.transcriptionText = std::move(transcript);
        info.recordingURL = QUrl::fromLocalFile(
            path.isEmpty() ? QStringLiteral("/nonexistent/") + id + QStringLiteral(".caf") : path);
        rows.insert(id, info);
        return rows[id];
    }
    QList<RecordingProcessingState> states(const QString& id) const
    {
        QList<RecordingProcessingState> result;
        for (const QString& line : log) {
            const QStringList parts = line.split(QLatin1Char(' '));
            if (parts.size() == 2 && parts[0] == id && parts[1].startsWith(QLatin1String("state=")))
                result << static_cast<RecordingProcessingState>(parts[1].mid(6).toInt());
        }
        return result;
    }

    QCoro::Task<RecordingInfo> createRecording(QString id, QDateTime startDate, QUrl recordingURL,
        std::optional<QUrl>, bool hasMicrophoneAudio, std::optional<QString> applicationName) override
    {
        co_await yieldToEventLoop();
        RecordingInfo info;
        info.id = id;
        info.startDate = startDate;
        info.recordingURL = recordingURL;
        info.hasMicrophoneAudio = hasMicrophoneAudio;
        info.applicationName = applicationName;
        rows.insert(id, info);
        co_return info;
    }
    QCoro::Task<std::optional<RecordingInfo>> fetchRecording(QString id) override
    {
        co_await yieldToEventLoop();
        if (failFetch)
            throw StoreError(QStringLiteral("disk I/O error"));
        if (!rows.contains(id))
            co_return std::nullopt;
        co_return rows.value(id);
    }
    QCoro::Task<QList<RecordingInfo>> fetchAllRecordings() override
    {
        co_await yieldToEventLoop();
        if (failFetchAll)
            throw StoreError(QStringLiteral("disk I/O error"));
        QList<RecordingInfo> all = rows.values();
        std::sort(
            all.begin(), all.end(), [](const auto& a, const auto& b) { return a.startDate > b.startDate; });
        co_return all;
    }
    QCoro::Task<QList<RecordingListing>> fetchListing() override
    {
        QList<RecordingListing> listing;
        auto fetching = fetchAllRecordings();
        for (const RecordingInfo& row : co_await std::move(fetching))
            listing.append(RecordingListing::fromInfo(row));
        co_return listing;
    }
    QCoro::Task<void> mutateRecording(QString id, Change) override
    {
        co_await yieldToEventLoop();
        throw StoreError(QStringLiteral("not supported by the fake"));
    }
    QCoro::Task<void> updateState(
        QString id, RecordingProcessingState state, std::optional<QString> message) override
    {
        if (slowState == state)
            co_await yieldToEventLoop(slowStateDelay);
        else
            co_await yieldToEventLoop();
        if (failStateWrites || failStateWritesOf.contains(id))
            throw StoreError(QStringLiteral("database is locked"));
        RecordingInfo& row = existing(id);
        row.state = state;
        row.errorMessage = message;
        log << id + QStringLiteral(" state=%1").arg(int(state));
    }
    QCoro::Task<void> updateEndDate(QString id, QDateTime endDate) override
    {
        co_await yieldToEventLoop();
        existing(id).endDate = endDate;
        log << id + QStringLiteral(" endDate");
    }
    QCoro::Task<void> updateTranscription(QString id, QString text) override
    {
        co_await yieldToEventLoop();
        existing(id).transcriptionText = text;
        log << id + QStringLiteral(" transcript");
    }
    QCoro::Task<void> updateSummary(QString id, QString text) override
    {
        co_await yieldToEventLoop();
        existing(id).summaryText = text;
        log << id + QStringLiteral(" summary");
    }
    QCoro::Task<void> updateFiles(QString id, std::optional<QUrl> url, std::optional<QUrl>) override
    {
        co_await yieldToEventLoop();
        if (url)
            existing(id).recordingURL = *url;
    }
    QCoro::Task<void> updateTitle(QString id, QString title) override
    {
        co_await yieldToEventLoop();
        existing(id).applicationName = title;
        log << id + QStringLiteral(" title");
    }
    QCoro::Task<void> relocateRecordingURLs(QList<QPair<QUrl, QUrl>>) override { co_return; }
    QCoro::Task<void> deleteRecording(QString id) override
    {
        co_await yieldToEventLoop();
        rows.remove(id);
    }

private:
    RecordingInfo& existing(const QString& id)
    {
        if (!rows.contains(id))
            throw RecordingRepositoryError::recordingNotFound(id);
        return rows[id];
    }
};

class FakeTranscriptionService : public TranscriptionServiceType
{
public:
    std::optional<QString> model = QStringLiteral("whisper-small");
    QString text = QStringLiteral("Alice: hello everyone");
    std::optional<RecordingSpeakerSet> speakers;
    std::exception_ptr error;
    bool hold = false; // transcribe waits until cleared or stopped
    int calls = 0;
    int unloads = 0;
    QStringList paths;

    QCoro::Task<void> prewarm() override { co_return; }
    QCoro::Task<TranscriptionOutcome> transcribe(
        QString audioPath, ProgressCallback progress, std::stop_token stop) override
    {
        ++calls;
        paths << audioPath;
        co_await yieldToEventLoop();
        if (progress)
            progress(0.4);
        auto holding = holdWhile(hold, stop);
        co_await std::move(holding);
        if (error)
            std::rethrow_exception(error);
        TranscriptionOutcome outcome;
        outcome.combinedText = text;
        outcome.speakers = speakers;
        co_return outcome;
    }
    QCoro::Task<void> unloadModel() override
    {
        ++unloads;
        co_return;
    }
    QCoro::Task<std::optional<QString>> currentModelName() override
    {
        co_await yieldToEventLoop();
        co_return model;
    }
};

class FakeSummarizationService : public SummarizationServiceType
{
public:
    QString reply = QStringLiteral("# Weekly sync\n\n- Decisions were made.");
    std::exception_ptr error;
    bool hold = false;
    double processingTime = 5;
    std::optional<LLMModelInfo> model;
    QList<SummarizationRequest> requests;

    QCoro::Task<SummarizationResult> summarize(SummarizationRequest request) override
    {
        requests << request;
        co_await yieldToEventLoop();
        auto holding = holdWhile(hold);
        co_await std::move(holding);
        if (error)
            std::rethrow_exception(error);
        SummarizationResult result;
        result.summary = reply;
        result.modelUsed = model ? model->name : QStringLiteral("none");
        result.processingTime = processingTime;
        co_return result;
    }
    std::optional<QString> modelDisplayLabel() const override
    {
        return QStringLiteral("Tiny on this computer");
    }
    std::optional<LLMModelInfo> currentModel() const override { return model; }
};

class FakeCloudService : public CloudProcessingServiceType
{
public:
    struct Call
    {
        std::optional<QString> audio;
        std::optional<QString> transcript;
        JobKind kind;
        std::optional<QString> title;
        std::optional<double> duration;
    };
    QList<Call> calls;
    Answer answer { QStringLiteral("relay transcript"), QStringLiteral("# Relay minutes\n\nText") };
    std::exception_ptr error;
    std::chrono::milliseconds delay { 0 };
    bool hold = false; // the relay answers once cleared (or stopped)

    QCoro::Task<Answer> process(std::optional<QString> audio, std::optional<QString> transcript, JobKind kind,
        std::optional<QString> title, std::optional<double> duration, std::stop_token stop) override
    {
        calls << Call { audio, transcript, kind, title, duration };
        auto waiting = velquin::sleepFor(std::chrono::duration<double>(delay).count(), stop);
        co_await std::move(waiting);
        auto holding = holdWhile(hold, stop);
        co_await std::move(holding);
        if (error)
            std::rethrow_exception(error);
        Answer copy = answer; // a co_returned member would be moved from
        co_return copy;
    }
};

// Records the delegate's calls as lines: "start id", "state id N", "done id <summary>", "fail id <text>".
class DelegateRecorder : public ProcessingCoordinatorDelegate
{
public:
    QStringList events;
    QList<ProcessingResult> results;
    void processingDidStart(const QString& id) override { events << QStringLiteral("start ") + id; }
    void processingDidComplete(const QString& id, const ProcessingResult& result) override
    {
        events << QStringLiteral("done ") + id;
        results << result;
    }
    void processingDidFail(const QString& id, const ProcessingError& error) override
    {
        events << QStringLiteral("fail ") + id + QLatin1Char(' ') + error.errorDescription();
    }
    void processingStateDidChange(const QString& id, RecordingProcessingState state) override
    {
        events << QStringLiteral("state %1 %2").arg(id).arg(int(state));
    }
};

// The coordinator as the application builds it over the given services, telling `delegate`; the
// launch's recovery of interrupted recordings has ended unless told otherwise.
inline std::unique_ptr<ProcessingCoordinator> startCoordinator(RecordingRepositoryType& recordings,
    SummarizationServiceType& summaries, TranscriptionServiceType& transcription,
    UserPreferencesRepositoryType& preferences, RecordingSpeakerStore& speakers, Defaults& defaults,
    std::function<void()> releaseLanguageModelCache, ProcessingCoordinatorDelegate& delegate,
    bool recoveryFinished = true)
{
    ProcessingCoordinator::Dependencies deps;
    deps.speakerStore = &speakers;
    deps.defaults = &defaults;
    deps.releaseLanguageModelCache = std::move(releaseLanguageModelCache);
    auto coordinator = std::make_unique<ProcessingCoordinator>(
        recordings, summaries, transcription, preferences, std::move(deps));
    coordinator->setDelegate(&delegate);
    if (recoveryFinished)
        coordinator->recordingRecoveryFinished();
    return coordinator;
}

} // namespace velquin::test
