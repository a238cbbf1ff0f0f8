#include "UI/Recording/SummaryViewModel.h"

#include "Platform/Async.h"
#include "Platform/Error.h"
#include "Platform/Log.h"
#include "Processing/TranscriptionProgressTracker.h"
#include "Store/RecordingRepositoryType.h"
#include "Transcription/RecordingSpeakerStore.h"
#include "Transcription/VoicePrint.h"
#include "Transcription/VoicePrintStore.h"
#include "UI/Common/OverlayState.h"
#include "UI/Panel/RecordingListing.h"
#include "UI/Panel/TopicStore.h"
#include "UI/Recording/MarkdownBlocks.h"
#include "UI/Recording/ProcessingCard.h"
#include "UI/Recording/TranscriptTurnsModel.h"

#include <QClipboard>
#include <QCollator>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocale>
#include <QPointer>
#include <QStandardPaths>
#include <QRandomGenerator>
#include <QTemporaryFile>
#include <QTextBoundaryFinder>

#include <QCoroTimer>
#include <QFutureWatcher>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velquin {

namespace {

const QLoggingCategory& lc()
{
    return logCategory("SummaryViewModel");
}

} // namespace

SummaryViewModel::SummaryViewModel(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_deps(std::move(dependencies))
{
    if (!m_deps.speakerStore)
        m_deps.speakerStore = &RecordingSpeakerStore::shared();
    if (!m_deps.voicePrintStore)
        m_deps.voicePrintStore = &VoicePrintStore::shared();
    if (!m_deps.copyToClipboard) {
        m_deps.copyToClipboard = [](const QString& text) {
            if (QClipboard* clipboard = QGuiApplication::clipboard()) {
                clipboard->clear();
                clipboard->setText(text);
            }
        };
    }
    m_turns = new TranscriptTurnsModel(this);
    m_processingCard = new ProcessingCard(m_deps.transcriptionProgressTracker, m_deps.defaults, this);
    m_refreshTimer.setInterval(m_deps.refreshMilliseconds);
    connect(&m_refreshTimer, &QTimer::timeout, this, [this] { refreshCurrentRecording(); });
    m_exportTimer.setInterval(100);
    connect(&m_exportTimer, &QTimer::timeout, this, &SummaryViewModel::updateExportProgress);
    connect(m_deps.voicePrintStore, &VoicePrintStore::speakersChanged, this,
        &SummaryViewModel::knownSpeakerNamesChanged);
    // Naming a speaker teaches a voice print; a print that did not reach its file is said.
    connect(m_deps.voicePrintStore, &VoicePrintStore::saveFailed, this, [this](const QString& reason) {
        setActionMessage(QStringLiteral("Couldn't save the voice sample: ") + reason);
    });
    if (m_deps.processingCoordinator) {
        m_deps.processingCoordinator->subscribeToActivities(this, [this](const ProcessingActivities& map) {
            m_activities = map;
            updateActivity();
            if (m_current)
                refreshCurrentRecording();
        });
    }
}

SummaryViewModel::~SummaryViewModel()
{
    m_alive = false;
    m_refreshTimer.stop();
}

QObject* SummaryViewModel::trackerObject() const
{
    return m_deps.transcriptionProgressTracker;
}

QObject* SummaryViewModel::turnsObject() const
{
    return m_turns;
}

QObject* SummaryViewModel::processingCardObject() const
{
    return m_processingCard;
}

QString SummaryViewModel::formatDuration(double seconds)
{
    return velquin::formatDuration(seconds);
}

QString SummaryViewModel::speakersSummaryText(const QVariantList& rows)
{
    const qsizetype n = rows.size();
    qsizetype k = 0;
    for (const QVariant& row : rows)
        k += row.toMap().value(QStringLiteral("hasName")).toBool() ? 1 : 0;
    if (k == 0)
        return n == 1 ? QStringLiteral("1 speaker") : QString::number(n) + QStringLiteral(" speakers");
    if (k == n)
        return QString::number(n) + QStringLiteral(" named");
    return QString::number(k) + QStringLiteral(" of ") + QString::number(n) + QStringLiteral(" named");
}

QString SummaryViewModel::formatShortSeconds(double seconds)
{
    return ProcessingCardState::formatSeconds(seconds);
}

QString SummaryViewModel::speakerStatsLine(const QVariantMap& row)
{
    QStringList parts;
    if (row.value(QStringLiteral("hasName")).toBool())
        parts << row.value(QStringLiteral("fallbackLabel")).toString();
    parts << formatShortSeconds(row.value(QStringLiteral("speakingTime")).toDouble())
            + QStringLiteral(" of speech");
    if (!row.value(QStringLiteral("hasCentroid")).toBool())
        parts << QStringLiteral("not learnable");
    return parts.join(QStringLiteral(" • "));
}

// ----- Derived values -----

QString SummaryViewModel::title() const
{
    return m_current && m_current->applicationName ? *m_current->applicationName : QString();
}

QString SummaryViewModel::startDateText() const
{
    if (!m_current)
        return {};
    const QDateTime local = m_current->startDate.toLocalTime();
    const QLocale locale;
    return locale.toString(local.date(), QStringLiteral("MMM d, yyyy")) + QStringLiteral(", ")
        + locale.toString(local.time(), QLocale::ShortFormat);
}

double SummaryViewModel::durationSeconds() const
{
    if (!m_current || !m_current->endDate)
        return 0;
    return double(m_current->startDate.msecsTo(*m_current->endDate)) / 1000.0;
}

QString SummaryViewModel::stateTitle(RecordingProcessingState state)
{
    // The list's status word, which leaves a completed recording unmarked.
    return state == RecordingProcessingState::completed ? QStringLiteral("Completed") : statusWord(state);
}

QString SummaryViewModel::stateTitle() const
{
    return m_current ? stateTitle(m_current->state) : QString();
}

QString SummaryViewModel::recordingErrorMessage() const
{
    return m_current && m_current->errorMessage ? *m_current->errorMessage : QString();
}

QString SummaryViewModel::summaryText() const
{
    return m_current && m_current->summaryText ? *m_current->summaryText : QString();
}

QString SummaryViewModel::transcriptText() const
{
    return m_current && m_current->transcriptionText ? *m_current->transcriptionText : QString();
}

std::optional<ProcessingStage> SummaryViewModel::stage() const
{
    if (m_activity)
        return m_activity->phase == ProcessingPhase::transcribing ? ProcessingStage::transcribing
                                                                  : ProcessingStage::summarizing;
    if (!m_current)
        return std::nullopt;
    switch (m_current->state) {
    case RecordingProcessingState::recorded:
        return ProcessingStage::recorded;
    case RecordingProcessingState::transcribing:
    case RecordingProcessingState::transcribed:
        return ProcessingStage::transcribing;
    case RecordingProcessingState::summarizing:
        return ProcessingStage::summarizing;
    default:
        return std::nullopt;
    }
}

QDateTime SummaryViewModel::processingStartedAt() const
{
    // The row's last change lags behind a new pass: a retry is shown by the queue before the pass
    // stores its first state, and the row then still carries the failed pass's time.
    if (m_activity && !m_activity->isWaiting && m_activity->phaseStartedAt.isValid())
        return m_activity->phaseStartedAt;
    return modifiedAt();
}

bool SummaryViewModel::isProcessing() const
{
    if (!m_current)
        return false;
    if (m_activity)
        return true;
    switch (m_current->state) {
    case RecordingProcessingState::recorded:
    case RecordingProcessingState::transcribing:
    case RecordingProcessingState::transcribed:
    case RecordingProcessingState::summarizing:
        return true;
    default:
        return false;
    }
}

bool SummaryViewModel::hasSummary() const
{
    return m_current && m_current->state == RecordingProcessingState::completed && m_current->summaryText;
}

bool SummaryViewModel::hasFailed() const
{
    return m_current
        && (m_current->state == RecordingProcessingState::transcriptionFailed
            || m_current->state == RecordingProcessingState::summarizationFailed);
}

bool SummaryViewModel::showsEarlierSummary() const
{
    return hasFailed() && m_current->summaryText && !m_current->summaryText->trimmed().isEmpty();
}

bool SummaryViewModel::audioFileExists() const
{
    if (!m_current || !m_current->recordingURL.isLocalFile())
        return false;
    const QFileInfo info(m_current->recordingURL.toLocalFile());
    return info.exists() && info.isFile();
}

bool SummaryViewModel::isCloudProcessing() const
{
    ProcessingCoordinatorType* coordinator = m_deps.processingCoordinator;
    return coordinator && coordinator->cloudPreferences() && coordinator->cloudPreferences()->useCloud()
        && coordinator->cloudService();
}

int SummaryViewModel::transcriptCharacterCount() const
{
    if (!m_current || !m_current->transcriptionText)
        return 0;
    const QString& text = *m_current->transcriptionText;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

QVariantList SummaryViewModel::speakerRows() const
{
    QVariantList rows;
    if (!m_speakerSet)
        return rows;
    for (const RecordingSpeakerSet::SpeakerRow& row : m_speakerSet->rows()) {
        rows.append(QVariantMap {
            { QStringLiteral("clusterID"), row.clusterID },
            { QStringLiteral("name"), row.name.value_or(QString()) },
            { QStringLiteral("hasName"), row.name.has_value() },
            { QStringLiteral("fallbackLabel"), row.fallbackLabel },
            { QStringLiteral("displayName"), row.name.value_or(row.fallbackLabel) },
            { QStringLiteral("speakingTime"), row.speakingTime },
            { QStringLiteral("hasSample"), row.sample.has_value() },
            { QStringLiteral("sampleStart"), row.sample ? row.sample->start : 0.0 },
            { QStringLiteral("sampleEnd"), row.sample ? row.sample->end : 0.0 },
            { QStringLiteral("hasCentroid"), row.hasCentroid },
        });
    }
    return rows;
}

QStringList SummaryViewModel::knownSpeakerNames() const
{
    QStringList names = m_deps.voicePrintStore->knownNames();
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::sort(names.begin(), names.end(),
        [&](const QString& a, const QString& b) { return collator.compare(a, b) < 0; });
    return names;
}

// ----- Loading and refreshing -----

void SummaryViewModel::load(const QString& recordingID)
{
    loadTask(recordingID);
}

void SummaryViewModel::loadLatestRecording()
{
    loadLatestRecordingTask();
}

QCoro::Task<void> SummaryViewModel::loadTask(QString recordingID)
{
    QPointer<SummaryViewModel> self(this);
    const quint64 generation = ++m_loadGeneration;
    setLoading(true);
    setErrorMessage(std::nullopt);
    setActionMessage({});
    std::optional<RecordingInfo> row;
    std::optional<QString> failure;
    try {
        auto fetch = m_deps.recordingRepository->fetchRecording(recordingID);
        row = co_await std::move(fetch);
    } catch (const std::exception& error) {
        failure = QStringLiteral("Failed to load recording: ") + describe(error);
    }
    // A later load owns the screen now: this one's result is stale.
    if (!self || generation != m_loadGeneration)
        co_return;
    if (failure) {
        qCWarning(lc()).noquote() << *failure;
        setErrorMessage(failure);
    } else {
        qCInfo(lc()).noquote() << "Showing recording" << recordingID << (row ? "" : "(not found)");
        applyRecording(row);
    }
    setLoading(false);
}

QCoro::Task<void> SummaryViewModel::loadLatestRecordingTask()
{
    QPointer<SummaryViewModel> self(this);
    const quint64 generation = ++m_loadGeneration;
    setLoading(true);
    setErrorMessage(std::nullopt);
    setActionMessage({});
    std::optional<RecordingInfo> newest;
    std::optional<QString> failure;
    try {
        auto fetch = m_deps.recordingRepository->fetchAllRecordings();
        const QList<RecordingInfo> all = co_await std::move(fetch);
        for (const RecordingInfo& info : all) {
            if (!newest || info.startDate > newest->startDate)
                newest = info;
        }
    } catch (const std::exception& error) {
        failure = QStringLiteral("Failed to load recordings: ") + describe(error);
    }
    if (!self || generation != m_loadGeneration)
        co_return;
    if (failure)
        setErrorMessage(failure);
    else
        applyRecording(newest);
    setLoading(false);
}

QCoro::Task<void> SummaryViewModel::refreshCurrentRecording()
{
    if (!m_current)
        co_return;
    auto refresh = refreshRecording(m_current->id);
    co_await std::move(refresh);
}

QCoro::Task<void> SummaryViewModel::refreshRecording(QString recordingID)
{
    QPointer<SummaryViewModel> self(this);
    const quint64 generation = m_loadGeneration;
    std::optional<RecordingInfo> row;
    try {
        auto fetch = m_deps.recordingRepository->fetchRecording(recordingID);
        row = co_await std::move(fetch);
    } catch (const std::exception& error) {
        if (self && isShowing(recordingID)) {
            // One missed second is not worth hiding the recording for: it is said and kept.
            setActionMessage(QStringLiteral("Failed to refresh recording: ") + describe(error));
        }
        co_return;
    }
    if (!self || generation != m_loadGeneration || !isShowing(recordingID))
        co_return;
    applyRecording(row);
}

void SummaryViewModel::applyRecording(std::optional<RecordingInfo> recording)
{
    const bool changed = recording != m_current;
    m_current = std::move(recording);
    const std::optional<QString> summary = m_current ? m_current->summaryText : std::nullopt;
    if (summary != m_parsedSummary) {
        m_parsedSummary = summary;
        showSummaryBlocks();
    }
    if (changed) {
        m_turns->setPlainText(trimmedTranscript());
        emit recordingChanged();
    }
    updateActivity();
    reloadSpeakersIfNeeded();
    if (changed)
        emit derivedChanged();
}

void SummaryViewModel::showSummaryBlocks()
{
    const quint64 generation = ++m_summaryGeneration;
    const QString recordingID = m_current ? m_current->id : QString();
    // Another recording's blocks never stand for this one's, not even while it is parsed; the same
    // recording keeps its blocks until the new text's are ready.
    if (recordingID != m_summaryBlocksRecordingID || !m_parsedSummary) {
        m_summaryBlocksRecordingID = recordingID;
        if (!m_summaryBlocks.isEmpty()) {
            m_summaryBlocks.clear();
            emit summaryBlocksChanged();
        }
    }
    if (m_parsedSummary)
        parseSummary(*m_parsedSummary, generation);
}

void SummaryViewModel::parseSummary(const QString& markdown, quint64 generation)
{
    // A long or deeply nested summary takes a while to parse: never on the main thread. The
    // watcher reports through the event loop, so the blocks always follow the recording's change.
    auto* watcher = new QFutureWatcher<QVariantList>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        // A newer text (or another recording) was asked for meanwhile: this result is stale.
        if (generation != m_summaryGeneration || watcher->isCanceled())
            return;
        m_summaryBlocks = watcher->result();
        emit summaryBlocksChanged();
    });
    watcher->setFuture(QtConcurrent::run(
        QThreadPool::globalInstance(), [markdown] { return MarkdownBlocks::parse(markdown); }));
}

void SummaryViewModel::reloadSpeakersIfNeeded()
{
    if (!m_current) {
        m_speakerSetStamp.reset();
        if (m_speakerSet) {
            m_speakerSet.reset();
            m_turns->setSpeakerSet(nullptr);
            emit speakerSetChanged();
        }
        return;
    }
    const std::pair<QString, QDateTime> stamp { m_current->id, m_current->modifiedAt };
    if (m_speakerSetStamp == stamp)
        return;
    m_speakerSetStamp = stamp;
    std::optional<RecordingSpeakerSet> set = m_deps.speakerStore->load(m_current->id);
    if (set != m_speakerSet) {
        m_speakerSet = std::move(set);
        m_turns->setSpeakerSet(m_speakerSet ? &*m_speakerSet : nullptr);
        emit speakerSetChanged();
    }
}

void SummaryViewModel::updateActivity()
{
    std::optional<ProcessingActivity> next;
    if (m_current) {
        auto it = m_activities.constFind(m_current->id);
        if (it != m_activities.constEnd())
            next = *it;
    }
    if (next != m_activity) {
        m_activity = next;
        emit derivedChanged();
    }
}

void SummaryViewModel::startRefreshTimer()
{
    m_refreshTimer.start();
}

void SummaryViewModel::stopRefreshTimer()
{
    m_refreshTimer.stop();
}

void SummaryViewModel::setLoading(bool loading)
{
    if (m_isLoadingRecording == loading)
        return;
    m_isLoadingRecording = loading;
    emit isLoadingRecordingChanged();
}

void SummaryViewModel::setErrorMessage(std::optional<QString> message)
{
    if (m_errorMessage == message)
        return;
    m_errorMessage = std::move(message);
    emit errorMessageChanged();
}

void SummaryViewModel::setActionMessage(const QString& message)
{
    // A failure that repeats (the refresh runs every second) is logged when it begins, not on
    // every repetition.
    if (m_actionMessage == message)
        return;
    if (!message.isEmpty())
        qCWarning(lc()).noquote() << message;
    m_actionMessage = message;
    emit actionMessageChanged();
}

void SummaryViewModel::dismissActionMessage()
{
    setActionMessage({});
}

// ----- Processing requests -----

QCoro::Task<void> SummaryViewModel::reprocess(ProcessingRequest request, std::optional<QString> instructions)
{
    if (!m_current)
        co_return;
    QPointer<SummaryViewModel> self(this);
    const QString recordingID = m_current->id;
    setErrorMessage(std::nullopt);
    setActionMessage({});
    auto enqueue = m_deps.processingCoordinator->enqueue(request, recordingID, instructions);
    co_await std::move(enqueue);
    if (!self)
        co_return;
    auto refresh = refreshRecording(recordingID);
    co_await std::move(refresh);
}

QCoro::Task<void> SummaryViewModel::retryProcessing()
{
    if (!m_current)
        co_return;
    // A recording still being captured has no file to work on yet.
    if (isRecording())
        co_return;
    const ProcessingRequest request = m_current->state == RecordingProcessingState::completed
        ? ProcessingRequest::summary
        : ProcessingRequest::missing;
    auto run = reprocess(request, std::nullopt);
    co_await std::move(run);
}

QCoro::Task<void> SummaryViewModel::resummarize(QString instructions)
{
    const QString trimmed = instructions.trimmed();
    if (trimmed.isEmpty() || !m_current || isRecording())
        co_return;
    auto run = reprocess(ProcessingRequest::summary, trimmed);
    co_await std::move(run);
}

QCoro::Task<void> SummaryViewModel::retranscribe()
{
    if (!m_current || isRecording())
        co_return;
    auto run = reprocess(ProcessingRequest::everything, std::nullopt);
    co_await std::move(run);
}

QCoro::Task<void> SummaryViewModel::resummarizeWithNames()
{
    if (!m_current || !m_current->transcriptionText || m_current->transcriptionText->isEmpty()
        || isRecording())
        co_return;
    auto run = reprocess(ProcessingRequest::summary, std::nullopt);
    co_await std::move(run);
}

// ----- Copying and exporting -----

void SummaryViewModel::copyText(const std::optional<QString>& text)
{
    if (!text)
        return;
    m_deps.copyToClipboard(*text);
    if (!m_showingCopiedToast) {
        m_showingCopiedToast = true;
        emit showingCopiedToastChanged();
    }
    // The flag falls when the earliest copy still pending has had its time.
    QTimer::singleShot(m_deps.copiedToastMilliseconds, this, [this] {
        if (m_showingCopiedToast) {
            m_showingCopiedToast = false;
            emit showingCopiedToastChanged();
        }
    });
}

void SummaryViewModel::copySummary()
{
    if (m_current)
        copyText(m_current->summaryText);
}

void SummaryViewModel::copyTranscript()
{
    if (m_current)
        copyText(m_current->transcriptionText);
}

QString SummaryViewModel::exportFileName(const RecordingInfo& recording)
{
    // "Weekly sync 2026-12-18 09.30.caf": the title the list shows and when it started, in the
    // words a file manager shows well (no slash, no leading dot, no control characters).
    QString title = recording.applicationName.value_or(QString()).simplified();
    QString clean;
    for (const QChar c : std::as_const(title))
        clean += (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control)
            ? QLatin1Char('-')
            : c;
    while (clean.startsWith(QLatin1Char('.')))
        clean.remove(0, 1);
    clean = clean.trimmed().left(120);
    if (clean.isEmpty())
        clean = QStringLiteral("Recording");
    const QString when = recording.startDate.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH.mm"));
    QString suffix = QFileInfo(recording.recordingURL.toLocalFile()).suffix();
    if (suffix.isEmpty())
        suffix = QStringLiteral("caf");
    return clean + QLatin1Char(' ') + when + QLatin1Char('.') + suffix;
}

void SummaryViewModel::exportAudio()
{
    if (!m_current)
        return;
    if (!audioFileExists()) {
        setActionMessage(QStringLiteral("Recording file not found"));
        return;
    }
    emit exportRequested(m_current->id, exportFileName(*m_current));
}

QUrl SummaryViewModel::exportFolder()
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return QUrl::fromLocalFile(QFileInfo(documents).isDir() ? documents : QDir::homePath());
}

// How far the copy on the worker has come, read by the screen's timer.
struct AudioExportProgress
{
    std::atomic<qint64> copied { 0 };
    std::atomic<qint64> total { 0 };
};

namespace {

// The path a destination from a dialog names: a file URL, an absolute path, "~/..." or a name
// in the export folder. Empty when it names no file on this computer.
QString destinationPath(const QString& destination)
{
    const QString text = destination.trimmed();
    if (text.isEmpty())
        return {};
    if (text.startsWith(QLatin1String("file:")))
        return QUrl(text).toLocalFile();
    // Any other scheme ("smb://", "https://") is not a file here.
    if (const QUrl url(text); url.isValid() && url.scheme().size() > 1 && !QDir::isAbsolutePath(text))
        return {};
    if (text == QLatin1String("~") || text.startsWith(QLatin1String("~/")))
        return QDir::homePath() + text.mid(1);
    if (QDir::isAbsolutePath(text))
        return QDir::cleanPath(text);
    return QDir::cleanPath(SummaryViewModel::exportFolder().toLocalFile() + QLatin1Char('/') + text);
}

// Copies `source` to `target` through a file beside it that takes the target's name only when
// complete and on disk: a failed copy never costs the user the file that was there. The copy gets
// the mode new files get (0666 less the user's umask), like any file the user saves. Returns the
// reason it failed, or nothing.
std::optional<QString> copyForExport(const QString& source, const QString& target, AudioExportProgress& progress)
{
    const auto systemError = [] { return QString::fromLocal8Bit(std::strerror(errno)); };
    const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return systemError();
    struct stat st {};
    if (::fstat(in, &st) == 0)
        progress.total = st.st_size;
    const QString folder = QFileInfo(target).absolutePath();
    QByteArray partial;
    int out = -1;
    for (int attempt = 0; attempt < 100 && out < 0; ++attempt) {
        partial = QFile::encodeName(folder + QStringLiteral("/.velquin-export-%1")
                                                 .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0')));
        out = ::open(partial.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (out < 0 && errno != EEXIST)
            break;
    }
    if (out < 0) {
        const QString reason = systemError();
        ::close(in);
        return reason;
    }
    std::optional<QString> failure;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            failure = systemError();
            break;
        }
        if (n == 0)
            break;
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = ::write(out, buffer.data() + written, size_t(n - written));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0) {
                failure = systemError();
                break;
            }
            written += w;
        }
        if (failure)
            break;
        progress.copied += n;
    }
    if (!failure && ::fdatasync(out) != 0)
        failure = systemError();
    if (::close(out) != 0 && !failure)
        failure = systemError();
    ::close(in);
    if (!failure && std::rename(partial.constData(), QFile::encodeName(target).constData()) != 0)
        failure = systemError();
    if (failure)
        ::unlink(partial.constData());
    return failure;
}

} // namespace

QCoro::Task<bool> SummaryViewModel::exportAudioTo(QString recordingID, QString destination)
{
    auto fail = [this](const QString& description) {
        setActionMessage(QStringLiteral("Failed to export: ") + description);
        return false;
    };
    // The destination was chosen for this recording; the screen may show another one by now.
    if (!isShowing(recordingID))
        co_return fail(QStringLiteral("The recording is no longer shown."));
    if (m_exportProgress)
        co_return fail(QStringLiteral("Another export is still under way."));
    const QString source = m_current->recordingURL.toLocalFile();
    const QString target = destinationPath(destination);
    if (target.isEmpty())
        co_return fail(QStringLiteral("Choose a file on this computer to save the copy in."));
    const QFileInfo sourceInfo(source);
    if (!sourceInfo.isFile()) {
        setActionMessage(QStringLiteral("Recording file not found"));
        co_return false;
    }
    const QFileInfo targetInfo(target);
    if (targetInfo.exists()
        && (targetInfo.canonicalFilePath() == sourceInfo.canonicalFilePath() || targetInfo.isDir()))
        co_return fail(targetInfo.isDir() ? QStringLiteral("%1 is a folder.").arg(target)
                                          : QStringLiteral("That is the recording's own file."));
    if (!targetInfo.absoluteDir().exists())
        co_return fail(QStringLiteral("The folder %1 does not exist.").arg(targetInfo.absolutePath()));

    // The copy runs on a worker; the screen shows how far it has come.
    QPointer<SummaryViewModel> self(this);
    auto progress = std::make_shared<AudioExportProgress>();
    m_exportProgress = progress;
    m_exportFileName = targetInfo.fileName();
    m_exportFraction = 0;
    m_exportDone = false;
    emit exportChanged();
    m_exportTimer.start();
    auto copying = async::runInBackground(
        [source, target, progress] { return copyForExport(source, target, *progress); });
    const std::optional<QString> failure = co_await std::move(copying);
    if (!self)
        co_return !failure;
    m_exportTimer.stop();
    m_exportProgress.reset();
    if (failure) {
        emit exportChanged();
        co_return fail(*failure);
    }
    qCInfo(logCategory("SummaryViewModel")) << "Exported the recording's audio to" << target;
    // Said for a while, like the copy to the clipboard.
    m_exportDone = true;
    m_exportFraction = 1;
    emit exportChanged();
    const quint64 shown = ++m_exportGeneration;
    QTimer::singleShot(std::max(m_deps.copiedToastMilliseconds, 4000), this, [this, shown] {
        if (shown == m_exportGeneration && m_exportDone) {
            m_exportDone = false;
            emit exportChanged();
        }
    });
    co_return true;
}

QString SummaryViewModel::exportStatus() const
{
    if (m_exportProgress)
        return QStringLiteral("Exporting \u201c%1\u201d\u2026").arg(m_exportFileName);
    if (m_exportDone)
        return QStringLiteral("Exported \u201c%1\u201d").arg(m_exportFileName);
    return {};
}

void SummaryViewModel::updateExportProgress()
{
    if (!m_exportProgress)
        return;
    const qint64 total = m_exportProgress->total;
    const double fraction = total > 0 ? double(m_exportProgress->copied) / double(total) : 0;
    if (fraction != m_exportFraction) {
        m_exportFraction = fraction;
        emit exportChanged();
    }
}

// ----- Deleting, renaming, naming -----

void SummaryViewModel::requestDelete()
{
    [](QPointer<SummaryViewModel> self) -> QCoro::Task<void> {
        auto remove = self->deleteRecording();
        const bool removed = co_await std::move(remove);
        if (self)
            emit self->deleted(removed);
    }(this);
}

QCoro::Task<bool> SummaryViewModel::deleteRecording()
{
    if (!m_current)
        co_return false;
    // A recording still being captured is stopped from the recording controls, not deleted here.
    if (isRecording()) {
        setActionMessage(QStringLiteral("Couldn't delete recording: it is still being recorded."));
        co_return false;
    }
    QPointer<SummaryViewModel> self(this);
    const RecordingInfo recording = *m_current;
    auto stop = m_deps.processingCoordinator->stop(recording.id);
    co_await std::move(stop);
    try {
        auto remove = m_deps.recordingRepository->deleteRecording(recording.id);
        co_await std::move(remove);
    } catch (const std::exception& error) {
        if (self)
            setActionMessage(QStringLiteral("Couldn't delete recording: ") + describe(error));
        co_return false;
    }
    if (recording.recordingURL.isLocalFile())
        QFile::remove(recording.recordingURL.toLocalFile());
    if (!self)
        co_return true;
    m_deps.speakerStore->remove(recording.id);
    if (m_deps.topicStore)
        m_deps.topicStore->removeAssignment(recording.id);
    if (isShowing(recording.id))
        applyRecording(std::nullopt);
    co_return true;
}

QCoro::Task<void> SummaryViewModel::renameRecording(QString name)
{
    if (!m_current)
        co_return;
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        co_return;
    QPointer<SummaryViewModel> self(this);
    const QString recordingID = m_current->id;
    std::optional<RecordingInfo> row;
    try {
        auto update = m_deps.recordingRepository->mutateRecording(
            recordingID, [trimmed](UserRecording& r) { r.applicationName = trimmed; });
        co_await std::move(update);
        auto fetch = m_deps.recordingRepository->fetchRecording(recordingID);
        row = co_await std::move(fetch);
    } catch (const std::exception& error) {
        if (self)
            setActionMessage(QStringLiteral("Couldn't rename recording: ") + describe(error));
        co_return;
    }
    if (self && row && isShowing(recordingID))
        applyRecording(row);
}

namespace {

// The same transcript in speaker turns, whatever names were given to its speakers.
bool sameSpeech(const RecordingSpeakerSet& a, const RecordingSpeakerSet& b)
{
    return a.turns == b.turns && a.centroids == b.centroids && a.centroidDimension == b.centroidDimension
        && a.createdAt == b.createdAt;
}

// Thrown inside the store's write when the row no longer holds the transcript the names belong to;
// the write is then abandoned as a whole.
struct TranscriptReplaced : std::exception
{
};

const QString kNamingWhileTranscribing = QStringLiteral(
    "Couldn't name the speaker while the recording is being transcribed. Try again when the transcript is "
    "ready.");
const QString kTranscriptChanged = QStringLiteral(
    "Couldn't name the speaker: the transcript changed since it was shown. The new transcript is shown now.");

} // namespace

QCoro::Task<void> SummaryViewModel::nameSpeaker(int clusterID, QString name)
{
    if (!m_current || !m_speakerSet)
        co_return;
    QPointer<SummaryViewModel> self(this);
    const QString recordingID = m_current->id;
    const RecordingSpeakerSet shown = *m_speakerSet;
    // The screen re-reads its recording only now and then: a new transcript (with new speakers)
    // may have been stored since. The name goes to the set the recording holds now, and only when
    // that is still the set the user saw.
    std::optional<RecordingInfo> row;
    try {
        auto fetch = m_deps.recordingRepository->fetchRecording(recordingID);
        row = co_await std::move(fetch);
    } catch (const std::exception& error) {
        if (self && isShowing(recordingID))
            setActionMessage(QStringLiteral("Couldn't name the speaker: ") + describe(error));
        co_return;
    }
    if (!self || !isShowing(recordingID) || !row)
        co_return;
    const bool transcribing = row->state == RecordingProcessingState::transcribing
        || (m_activity && !m_activity->isWaiting && m_activity->phase == ProcessingPhase::transcribing);
    if (transcribing) {
        setActionMessage(kNamingWhileTranscribing);
        co_return;
    }
    const std::optional<RecordingSpeakerSet> stored = m_deps.speakerStore->load(recordingID);
    if (!stored || !sameSpeech(*stored, shown)) {
        setActionMessage(kTranscriptChanged);
        applyRecording(row);
        co_return;
    }

    RecordingSpeakerSet copy = *stored;
    const QString trimmed = name.trimmed();
    if (!trimmed.isEmpty())
        copy.names[clusterID] = trimmed;
    else
        copy.names.remove(clusterID);
    const std::optional<QString> readTranscript = row->transcriptionText;
    const QString labeled = copy.labeledText();
    bool replaced = false;
    try {
        // Checked inside the write: a transcript stored after the read above is never written over.
        auto update = m_deps.recordingRepository->mutateRecording(
            recordingID, [readTranscript, labeled](UserRecording& r) {
                if (r.transcriptionText != readTranscript)
                    throw TranscriptReplaced();
                r.transcriptionText = labeled;
            });
        co_await std::move(update);
    } catch (const TranscriptReplaced&) {
        replaced = true;
    } catch (const std::exception& error) {
        if (self)
            setActionMessage(QStringLiteral("Couldn't update the transcript: ") + describe(error));
        co_return;
    }
    if (!self)
        co_return;
    if (replaced || m_deps.speakerStore->load(recordingID) != stored) {
        // A new transcript arrived meanwhile; its speakers are not the ones the user named.
        if (isShowing(recordingID)) {
            setActionMessage(kTranscriptChanged);
            auto refresh = refreshRecording(recordingID);
            co_await std::move(refresh);
        }
        co_return;
    }
    if (!m_deps.speakerStore->save(copy, recordingID))
        setActionMessage(QStringLiteral("Couldn't save the speaker names."));
    if (!trimmed.isEmpty()) {
        if (copy.centroids.contains(clusterID)) {
            if (std::optional<std::vector<float>> vector
                = VoicePrint::floatVector(copy.centroids.value(clusterID), copy.centroidDimension))
                m_deps.voicePrintStore->enroll(trimmed, *vector, recordingID, clusterID);
        }
    } else {
        m_deps.voicePrintStore->removePrints(recordingID, clusterID, true);
    }
    if (isShowing(recordingID)) {
        m_speakerSet = copy;
        m_turns->setSpeakerSet(&*m_speakerSet);
        emit speakerSetChanged();
    }

    auto refresh = refreshRecording(recordingID);
    co_await std::move(refresh);
    if (self && isShowing(recordingID) && m_speakerSet != copy
        && m_deps.speakerStore->load(recordingID) == copy) {
        m_speakerSet = copy;
        m_turns->setSpeakerSet(&*m_speakerSet);
        emit speakerSetChanged();
    }
    if (self && isShowing(recordingID))
        emit speakerNameStored(clusterID);
}

} // namespace velquin
