#pragma once

#include "Processing/ProcessingCoordinator.h"
#include "Store/Records.h"
#include "Transcription/RecordingSpeakerSet.h"

#include <QDateTime>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <QVariantList>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace velquin {

class RecordingRepositoryType;
class Defaults;
class ProcessingCard;
class RecordingSpeakerStore;
class TranscriptTurnsModel;
class TopicStore;
class TranscriptionProgressTracker;
class VoicePrintStore;

// The stage the processing card highlights.
enum class ProcessingStage { recorded = 0, transcribing = 1, summarizing = 2 };

struct AudioExportProgress;

// State and actions of one recording's screen. One instance serves every visit of the screen and
// is switched to another recording with load(). Every load and every action is tied to the
// recording it was started for: a result that arrives after the screen moved on to another
// recording is dropped, and an action never lands on the recording shown by then.
//
// Failures: a failed load is the screen's error state (`errorMessage`); a failed action or refresh
// is a dismissable `actionMessage` and the content stays. Main thread only.
class SummaryViewModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool hasRecording READ hasRecording NOTIFY recordingChanged)
    Q_PROPERTY(QString recordingID READ recordingID NOTIFY recordingChanged)
    Q_PROPERTY(QString title READ title NOTIFY recordingChanged)
    Q_PROPERTY(QDateTime startDate READ startDate NOTIFY recordingChanged)
    Q_PROPERTY(QString startDateText READ startDateText NOTIFY recordingChanged)
    Q_PROPERTY(bool hasEndDate READ hasEndDate NOTIFY recordingChanged)
    Q_PROPERTY(double durationSeconds READ durationSeconds NOTIFY recordingChanged)
    Q_PROPERTY(int state READ stateValue NOTIFY recordingChanged)
    Q_PROPERTY(QString stateTitle READ stateTitle NOTIFY recordingChanged)
    Q_PROPERTY(QString recordingErrorMessage READ recordingErrorMessage NOTIFY recordingChanged)
    Q_PROPERTY(QString summaryText READ summaryText NOTIFY recordingChanged)
    Q_PROPERTY(QString transcriptText READ transcriptText NOTIFY recordingChanged)
    Q_PROPERTY(QString trimmedTranscript READ trimmedTranscript NOTIFY recordingChanged)
    Q_PROPERTY(QDateTime modifiedAt READ modifiedAt NOTIFY recordingChanged)
    // Where the processing card counts its elapsed time from: the start of the running pass's
    // phase as the queue reports it (a retry has its own), else the row's last change.
    Q_PROPERTY(QDateTime processingStartedAt READ processingStartedAt NOTIFY derivedChanged)
    Q_PROPERTY(QUrl audioURL READ audioURL NOTIFY recordingChanged)
    Q_PROPERTY(bool isLoadingRecording READ isLoadingRecording NOTIFY isLoadingRecordingChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(QString actionMessage READ actionMessage NOTIFY actionMessageChanged)
    Q_PROPERTY(bool showingCopiedToast READ showingCopiedToast NOTIFY showingCopiedToastChanged)
    Q_PROPERTY(int stage READ stageValue NOTIFY derivedChanged) // -1: none
    Q_PROPERTY(bool isProcessing READ isProcessing NOTIFY derivedChanged)
    Q_PROPERTY(bool isWaiting READ isWaiting NOTIFY derivedChanged)
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY recordingChanged)
    Q_PROPERTY(bool hasSummary READ hasSummary NOTIFY recordingChanged)
    Q_PROPERTY(bool hasTranscript READ hasTranscript NOTIFY recordingChanged)
    Q_PROPERTY(bool hasFailed READ hasFailed NOTIFY recordingChanged)
    // A failed pass over a recording that still has the minutes of an earlier one: the screen shows
    // them, with the failure above.
    Q_PROPERTY(bool showsEarlierSummary READ showsEarlierSummary NOTIFY recordingChanged)
    Q_PROPERTY(bool audioFileExists READ audioFileExists NOTIFY recordingChanged)
    Q_PROPERTY(bool isCloudProcessing READ isCloudProcessing NOTIFY derivedChanged)
    Q_PROPERTY(int transcriptCharacterCount READ transcriptCharacterCount NOTIFY recordingChanged)
    Q_PROPERTY(QObject* transcriptionProgressTracker READ trackerObject CONSTANT)
    Q_PROPERTY(bool hasSpeakerSet READ hasSpeakerSet NOTIFY speakerSetChanged)
    // [{ clusterID, name, hasName, fallbackLabel, displayName, speakingTime, hasSample, sampleStart,
    //    sampleEnd, hasCentroid }] in display order.
    Q_PROPERTY(QVariantList speakerRows READ speakerRows NOTIFY speakerSetChanged)
    Q_PROPERTY(int turnCount READ turnCount NOTIFY speakerSetChanged)
    Q_PROPERTY(QStringList knownSpeakerNames READ knownSpeakerNames NOTIFY knownSpeakerNamesChanged)
    // The summary as Markdown blocks (see MarkdownBlocks), parsed on a worker thread when the
    // summary text changes and shown when ready; empty meanwhile when another recording is shown.
    Q_PROPERTY(QVariantList summaryBlocks READ summaryBlocks NOTIFY summaryBlocksChanged)
    // The speaker turns, filtered by the transcript search (its `query`).
    Q_PROPERTY(QObject* turns READ turnsObject CONSTANT)
    Q_PROPERTY(QObject* processingCard READ processingCardObject CONSTANT)
    // An export of the audio: under way (with how far it has come, 0..1), and for a few seconds
    // after it is done; its status reads "Exporting “name”…" or "Exported “name”".
    Q_PROPERTY(bool isExporting READ isExporting NOTIFY exportChanged)
    Q_PROPERTY(double exportProgress READ exportProgress NOTIFY exportChanged)
    Q_PROPERTY(QString exportStatus READ exportStatus NOTIFY exportChanged)

public:
    struct Dependencies
    {
        RecordingRepositoryType* recordingRepository = nullptr;
        ProcessingCoordinatorType* processingCoordinator = nullptr;
        TranscriptionProgressTracker* transcriptionProgressTracker = nullptr;
        RecordingSpeakerStore* speakerStore = nullptr; // default: RecordingSpeakerStore::shared()
        VoicePrintStore* voicePrintStore = nullptr; // default: VoicePrintStore::shared()
        TopicStore* topicStore = nullptr; // optional: the deleted recording's topic goes with it
        Defaults* defaults = nullptr; // the estimator's store; default: Defaults::standard()
        // Puts text on the clipboard; default: the application's clipboard.
        std::function<void(const QString&)> copyToClipboard;
        int copiedToastMilliseconds = 2000;
        int refreshMilliseconds = 1000;
    };

    explicit SummaryViewModel(Dependencies dependencies, QObject* parent = nullptr);
    ~SummaryViewModel() override;

    const std::optional<RecordingInfo>& currentRecording() const { return m_current; }
    bool hasRecording() const { return m_current.has_value(); }
    QString recordingID() const { return m_current ? m_current->id : QString(); }
    QString title() const;
    QDateTime startDate() const { return m_current ? m_current->startDate : QDateTime(); }
    // The start in the user's words: medium date and short time ("Nov 14, 2023, 10:13 PM").
    QString startDateText() const;
    bool hasEndDate() const { return m_current && m_current->endDate; }
    double durationSeconds() const;
    int stateValue() const { return m_current ? int(m_current->state) : -1; }
    QString stateTitle() const;
    QString recordingErrorMessage() const;
    QString summaryText() const;
    QString transcriptText() const;
    QString trimmedTranscript() const { return transcriptText().trimmed(); }
    QDateTime modifiedAt() const { return m_current ? m_current->modifiedAt : QDateTime(); }
    QDateTime processingStartedAt() const;
    QUrl audioURL() const { return m_current ? m_current->recordingURL : QUrl(); }

    bool isLoadingRecording() const { return m_isLoadingRecording; }
    QString errorMessage() const { return m_errorMessage.value_or(QString()); }
    bool hasError() const { return m_errorMessage.has_value(); }
    QString actionMessage() const { return m_actionMessage; }
    bool showingCopiedToast() const { return m_showingCopiedToast; }
    std::optional<ProcessingStage> stage() const;
    int stageValue() const { return stage() ? int(*stage()) : -1; }
    bool isProcessing() const;
    bool isWaiting() const { return m_activity && m_activity->isWaiting; }
    bool isRecording() const { return m_current && m_current->state == RecordingProcessingState::recording; }
    bool hasSummary() const;
    bool hasTranscript() const { return m_current && m_current->transcriptionText; }
    bool hasFailed() const;
    bool showsEarlierSummary() const;
    bool audioFileExists() const;
    bool isCloudProcessing() const;
    int transcriptCharacterCount() const;
    TranscriptionProgressTracker* transcriptionProgressTracker() const
    {
        return m_deps.transcriptionProgressTracker;
    }
    const std::optional<RecordingSpeakerSet>& speakerSet() const { return m_speakerSet; }
    bool hasSpeakerSet() const { return m_speakerSet.has_value(); }
    QVariantList speakerRows() const;
    int turnCount() const { return m_speakerSet ? int(m_speakerSet->turns.size()) : 0; }
    QStringList knownSpeakerNames() const;
    std::optional<ProcessingActivity> activity() const { return m_activity; }
    bool isRefreshTimerRunning() const { return m_refreshTimer.isActive(); }

    // Loads a recording by id; none shown (and no error) when it does not exist.
    Q_INVOKABLE void load(const QString& recordingID);
    Q_INVOKABLE void loadLatestRecording();
    Q_INVOKABLE void startRefreshTimer();
    Q_INVOKABLE void stopRefreshTimer();
    Q_INVOKABLE void copySummary();
    Q_INVOKABLE void copyTranscript();
    // Checks that the audio exists and asks for a destination (exportRequested), proposing
    // exportFileName().
    Q_INVOKABLE void exportAudio();
    // "<title> <yyyy-MM-dd HH.mm>.caf", safe as a file name.
    static QString exportFileName(const RecordingInfo& recording);
    bool isExporting() const { return m_exportProgress != nullptr; }
    double exportProgress() const { return m_exportFraction; }
    QString exportStatus() const;
    Q_INVOKABLE void dismissActionMessage();
    // Where the export dialog starts: the user's documents folder, else the home folder.
    Q_INVOKABLE static QUrl exportFolder();

    // The awaited forms of the actions; the screen starts them through the request* calls.
    QCoro::Task<void> loadTask(QString recordingID);
    QCoro::Task<void> loadLatestRecordingTask();
    QCoro::Task<void> retryProcessing();
    QCoro::Task<void> resummarize(QString instructions);
    QCoro::Task<void> retranscribe();
    QCoro::Task<void> resummarizeWithNames();
    QCoro::Task<bool> deleteRecording();
    QCoro::Task<void> renameRecording(QString name);
    QCoro::Task<void> nameSpeaker(int clusterID, QString name);
    QCoro::Task<void> refreshCurrentRecording();
    // Copies the recording's file to `destination` (a file URL, an absolute path, "~/..." or a
    // name in exportFolder()) on a worker: never onto the recording itself, and an existing file
    // there is replaced only by a complete copy. True on success.
    QCoro::Task<bool> exportAudioTo(QString recordingID, QString destination);

    Q_INVOKABLE void requestRetry() { retryProcessing(); }
    Q_INVOKABLE void requestResummarize(const QString& instructions) { resummarize(instructions); }
    Q_INVOKABLE void requestRetranscribe() { retranscribe(); }
    Q_INVOKABLE void requestResummarizeWithNames() { resummarizeWithNames(); }
    Q_INVOKABLE void requestRename(const QString& name) { renameRecording(name); }
    Q_INVOKABLE void requestNameSpeaker(int clusterID, const QString& name) { nameSpeaker(clusterID, name); }
    // deleted(true) follows when the recording is gone, deleted(false) when it is not.
    Q_INVOKABLE void requestDelete();
    Q_INVOKABLE void exportTo(const QString& recordingID, const QString& destination)
    {
        exportAudioTo(recordingID, destination);
    }

    static QString stateTitle(RecordingProcessingState state);
    QVariantList summaryBlocks() const { return m_summaryBlocks; }
    TranscriptTurnsModel* turns() const { return m_turns; }

    // Texts of the screen.
    // Every length and position of a recording, the date line's and the player's alike: whole
    // seconds, cut (0:59, 1:02:05), so the two never disagree on the same recording.
    Q_INVOKABLE static QString formatDuration(double seconds);
    // "1 speaker", "3 speakers", "3 named", "2 of 3 named".
    Q_INVOKABLE static QString speakersSummaryText(const QVariantList& rows);
    // 45s, 2m 5s (no hours), rounded.
    Q_INVOKABLE static QString formatShortSeconds(double seconds);
    // "Speaker B • 2m 5s of speech • not learnable"
    Q_INVOKABLE static QString speakerStatsLine(const QVariantMap& row);

signals:
    void recordingChanged();
    void isLoadingRecordingChanged();
    void errorMessageChanged();
    void actionMessageChanged();
    void showingCopiedToastChanged();
    void derivedChanged();
    void speakerSetChanged();
    void knownSpeakerNamesChanged();
    void summaryBlocksChanged();
    // The screen asks the user where to save the recording's audio.
    void exportRequested(const QString& recordingID, const QString& suggestedName);
    void exportChanged();
    void deleted(bool success);
    // A name given (or cleared) through nameSpeaker() has been stored, transcript included.
    void speakerNameStored(int clusterID);

private:
    QObject* trackerObject() const;
    QObject* turnsObject() const;
    QObject* processingCardObject() const;
    QCoro::Task<void> reprocess(ProcessingRequest request, std::optional<QString> instructions);
    QCoro::Task<void> refreshRecording(QString recordingID);
    void applyRecording(std::optional<RecordingInfo> recording);
    void reloadSpeakersIfNeeded();
    void showSummaryBlocks();
    void parseSummary(const QString& markdown, quint64 generation);
    void updateActivity();
    void setLoading(bool loading);
    void setErrorMessage(std::optional<QString> message);
    void setActionMessage(const QString& message);
    void copyText(const std::optional<QString>& text);
    bool isShowing(const QString& recordingID) const { return m_current && m_current->id == recordingID; }

    Dependencies m_deps;
    std::optional<RecordingInfo> m_current;
    bool m_isLoadingRecording = false;
    std::optional<QString> m_errorMessage;
    QString m_actionMessage;
    bool m_showingCopiedToast = false;
    std::optional<RecordingSpeakerSet> m_speakerSet;
    std::optional<std::pair<QString, QDateTime>> m_speakerSetStamp;
    std::optional<ProcessingActivity> m_activity;
    ProcessingActivities m_activities;
    QTimer m_refreshTimer;
    QVariantList m_summaryBlocks;
    std::optional<QString> m_parsedSummary;
    QString m_summaryBlocksRecordingID; // whose summary m_summaryBlocks shows
    quint64 m_summaryGeneration = 0;
    TranscriptTurnsModel* m_turns = nullptr;
    ProcessingCard* m_processingCard = nullptr;
    quint64 m_loadGeneration = 0;
    bool m_alive = true;
    // The export under way, if any.
    std::shared_ptr<AudioExportProgress> m_exportProgress;
    QString m_exportFileName;
    double m_exportFraction = 0;
    bool m_exportDone = false;
    quint64 m_exportGeneration = 0;
    QTimer m_exportTimer;
    void updateExportProgress();
};

} // namespace velquin
