#include "UI/Panel/VelquinViewModel.h"

#include "Detection/AppSelection.h"
#include "Detection/MeetingDetectionService.h"
#include "Platform/Defaults.h"
#include "Platform/Error.h"
#include "Platform/Log.h"
#include "Platform/NotificationHub.h"
#include "Platform/PermissionsHelper.h"
#include "Store/RecordingRepositoryType.h"
#include "Store/UserPreferencesRepositoryType.h"
#include "Transcription/RecordingSpeakerStore.h"
#include "UI/Panel/RecordingListModel.h"
#include "UI/Panel/TopicStore.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>

namespace velquin {

namespace {

const QLoggingCategory& lc()
{
    return logCategory("VelquinViewModel");
}

const QString kMicrophoneEnabledKey = QStringLiteral("microphoneEnabled");

} // namespace

VelquinViewModel::VelquinViewModel(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_deps(std::move(dependencies))
    , m_listSource(*m_deps.store)
    , m_search(*m_deps.store)
{
    if (!m_deps.topicStore)
        m_deps.topicStore = &TopicStore::shared();
    if (!m_deps.speakerStore)
        m_deps.speakerStore = &RecordingSpeakerStore::shared();
    if (!m_deps.defaults)
        m_deps.defaults = &Defaults::standard();
    if (!m_deps.permissionsHelper)
        m_deps.permissionsHelper = std::make_shared<PermissionsHelper>();

    RecordingListModel::Context context;
    context.topics = m_deps.topicStore;
    context.speakers = m_deps.speakerStore;
    context.hasActivity = [this](const QString& id) { return m_activities.contains(id); };
    context.snippet = [this](const QString& id) {
        if (!trimmedSearchQuery() || !m_searchResult)
            return QString();
        const auto it = m_snippets.constFind(id);
        if (it != m_snippets.constEnd())
            return it.value();
        requestSnippet(id); // a row drawn beyond those the search made excerpts for
        return QString();
    };
    context.needSummaryHead = [this](const QString& id) { requestSummaryHead(id); };
    m_model = new RecordingListModel(std::move(context), this);

    m_isMicrophoneEnabled = m_deps.defaults->boolOr(kMicrophoneEnabledKey, false);

    if (m_deps.appSelectionViewModel)
        m_deps.appSelectionViewModel->refreshApps();
    if (m_deps.warningManager) {
        m_deps.warningManager->subscribeWarnings(this, [this](const QList<WarningItem>& warnings) {
            m_activeWarnings = warnings;
            emit activeWarningsChanged();
        });
    }

    RecordingController* recording = m_deps.recording;
    connect(recording, &RecordingController::isRecordingChanged, this, &VelquinViewModel::isRecordingChanged);
    connect(recording, &RecordingController::errorMessageChanged, this, [this, recording] {
        if (recording->errorMessage().isEmpty() && recording->isRecording())
            setErrorMessage({}); // a new recording starts with no error
    });
    connect(recording, &RecordingController::recordingRowCreated, this, [this](const RecordingInfo& row) {
        if (std::any_of(m_currentRecordings.begin(), m_currentRecordings.end(),
                [&](const RecordingListing& item) { return item.id == row.id; }))
            return;
        QList<RecordingListing> recordings = m_currentRecordings;
        recordings.prepend(RecordingListing::fromInfo(row));
        m_search.invalidate(row.id);
        setCurrentRecordings(std::move(recordings));
    });
    connect(recording, &RecordingController::startFailed, this,
        [this](RecordingController::StartFailure failure, const QString& description) {
            switch (failure) {
            case RecordingController::StartFailure::screenRecording:
                setShowScreenPermissionAlert(true);
                break;
            case RecordingController::StartFailure::microphonePermission:
                setShowMicPermissionAlert(true);
                break;
            case RecordingController::StartFailure::other:
                reportError(description);
                break;
            }
        });
    connect(recording, &RecordingController::recordingFailed, this,
        [this](const QString& id, const QString& message) {
            reportError(message);
            refreshRecording(id);
        });
    connect(recording, &RecordingController::recordingDiscarded, this,
        [this](const QString& id, bool rowDeleted) {
            if (!rowDeleted) {
                refreshRecording(id);
                return;
            }
            m_deps.topicStore->removeAssignment(id);
            removeRecording(id);
        });

    connect(m_deps.topicStore, &TopicStore::assignmentsChanged, this, [this] {
        if (m_selectedTopicID)
            updateDisplayed();
        m_model->refreshAll();
    });
    connect(
        m_deps.topicStore, &TopicStore::topicsChanged, this, [this] { emit displayedRecordingsChanged(); });
    connect(&m_search, &RecordingSearch::finished, this, &VelquinViewModel::onSearchFinished);
    connect(&m_search, &RecordingSearch::isSearchingChanged, this, &VelquinViewModel::isSearchingChanged);
    connect(&m_search, &RecordingSearch::excerptsReady, this,
        [this](const QString& query, const QHash<QString, QString>& excerpts) {
            if (!m_searchResult || query != m_searchResult->query)
                return;
            for (auto it = excerpts.begin(); it != excerpts.end(); ++it) {
                m_snippets.insert(it.key(), it.value());
                m_snippetsWanted.remove(it.key());
            }
            m_model->refreshAll();
        });

    if (m_deps.processingCoordinator) {
        m_deps.processingCoordinator->setDelegate(this);
        m_deps.processingCoordinator->subscribeToActivities(
            this, [this](const ProcessingActivities& activities) {
                m_activities = activities;
                emit processingActivitiesChanged();
                m_model->refreshAll();
            });
    }

    NotificationHub& hub = NotificationHub::instance();
    m_hubTokens.push_back(
        hub.addObserver(kRecordingDidDeleteNotification, this, [this](const QVariantMap& info) {
            const QVariant id = info.value(QStringLiteral("id"));
            if (id.typeId() == QMetaType::QString)
                removeRecording(id.toString());
        }));
    m_hubTokens.push_back(
        hub.addObserver(kRecordingDidChangeNotification, this, [this](const QVariantMap& info) {
            const QVariant id = info.value(QStringLiteral("id"));
            if (id.typeId() == QMetaType::QString)
                refreshRecording(id.toString());
        }));
    for (const QString& name : { kPreferencesDidChangeNotification, kOnboardingDidCompleteNotification }) {
        m_hubTokens.push_back(
            hub.addObserver(name, this, [this](const QVariantMap&) { followMeetingPreference(); }));
    }

    QMetaObject::invokeMethod(
        this, [this] { followMeetingPreference(); }, Qt::QueuedConnection);
    QMetaObject::invokeMethod(
        this, [this] { loadRecordings(); }, Qt::QueuedConnection);
}

VelquinViewModel::~VelquinViewModel()
{
    for (quint64 token : m_hubTokens)
        NotificationHub::instance().removeObserver(token);
    if (m_deps.processingCoordinator && m_deps.processingCoordinator->delegate() == this)
        m_deps.processingCoordinator->setDelegate(nullptr);
}

void VelquinViewModel::setMicrophoneEnabled(bool enabled)
{
    const bool changed = enabled != m_isMicrophoneEnabled;
    m_isMicrophoneEnabled = enabled;
    if (changed)
        emit isMicrophoneEnabledChanged();
    m_deps.defaults->setBool(kMicrophoneEnabledKey, enabled);
}

void VelquinViewModel::setShowErrorToast(bool show)
{
    if (show != m_showErrorToast) {
        m_showErrorToast = show;
        emit showErrorToastChanged();
    }
}

void VelquinViewModel::setShowMicPermissionAlert(bool show)
{
    if (show != m_showMicPermissionAlert) {
        m_showMicPermissionAlert = show;
        emit showMicPermissionAlertChanged();
    }
}

void VelquinViewModel::setShowScreenPermissionAlert(bool show)
{
    if (show != m_showScreenPermissionAlert) {
        m_showScreenPermissionAlert = show;
        emit showScreenPermissionAlertChanged();
    }
}

void VelquinViewModel::setErrorMessage(const QString& message)
{
    if (message != m_errorMessage) {
        m_errorMessage = message;
        emit errorMessageChanged();
    }
}

void VelquinViewModel::reportError(const QString& message)
{
    setErrorMessage(message);
    setShowErrorToast(true);
}

QVariantList VelquinViewModel::activeWarningsForScreens() const
{
    QVariantList list;
    for (const WarningItem& item : m_activeWarnings) {
        list.append(QVariantMap { { QStringLiteral("id"), item.id }, { QStringLiteral("title"), item.title },
            { QStringLiteral("message"), item.message }, { QStringLiteral("icon"), item.icon },
            { QStringLiteral("severity"), int(item.severity) } });
    }
    return list;
}

std::optional<QString> VelquinViewModel::trimmedSearchQuery() const
{
    const QString trimmed = m_searchQuery.trimmed();
    return trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
}

void VelquinViewModel::setSearchQuery(const QString& query)
{
    if (query == m_searchQuery)
        return;
    const std::optional<QString> before = trimmedSearchQuery();
    m_searchQuery = query;
    emit searchQueryChanged();
    if (trimmedSearchQuery() != before)
        updateDisplayed();
    // Searching is over: the lower-cased copies of every text go (they are read again when needed).
    if (before && !trimmedSearchQuery())
        m_search.release();
}

void VelquinViewModel::setSelectedTopicID(const std::optional<QString>& topicID)
{
    if (topicID == m_selectedTopicID)
        return;
    m_selectedTopicID = topicID;
    emit selectedTopicIDChanged();
    updateDisplayed();
}

void VelquinViewModel::setSelectedTopicIDText(const QString& id)
{
    setSelectedTopicID(id.isEmpty() ? std::nullopt : std::optional<QString>(id));
}

const QList<RecordingListing>& VelquinViewModel::displayedRecordings() const
{
    return m_displayed;
}

QStringList VelquinViewModel::filterCandidates() const
{
    QStringList ids;
    ids.reserve(m_currentRecordings.size());
    for (const RecordingListing& item : m_currentRecordings) {
        if (m_selectedTopicID) {
            const std::optional<Topic> topic = m_deps.topicStore->topicForRecording(item.id);
            if (!topic || topic->id != *m_selectedTopicID)
                continue;
        }
        ids.append(item.id);
    }
    return ids;
}

void VelquinViewModel::updateDisplayed()
{
    QList<RecordingListing> shown;
    const std::optional<QString> query = trimmedSearchQuery();
    if (!query && !m_selectedTopicID) {
        shown = m_currentRecordings.mid(0, kRecentLimit);
        m_search.cancel();
    } else if (!query) {
        const QStringList ids = filterCandidates();
        const QSet<QString> keep(ids.begin(), ids.end());
        for (const RecordingListing& item : m_currentRecordings) {
            if (keep.contains(item.id))
                shown.append(item);
        }
        m_search.cancel();
    } else {
        // The rows follow when the search for this query has finished; until then the last
        // result stays, narrowed to what still passes the topic filter.
        startSearch();
        if (m_searchResult) {
            const QStringList ids = filterCandidates();
            const QSet<QString> keep(ids.begin(), ids.end());
            for (const RecordingListing& item : m_currentRecordings) {
                if (keep.contains(item.id) && m_searchResult->matches.contains(item.id))
                    shown.append(item);
            }
        } else {
            shown = m_displayed;
        }
    }
    if (!query)
        m_searchResult.reset();
    m_displayed = shown;
    m_model->setItems(std::move(shown));
    emit displayedRecordingsChanged();
    emit isSearchingChanged();
}

void VelquinViewModel::startSearch()
{
    const std::optional<QString> query = trimmedSearchQuery();
    if (!query)
        return;
    m_search.search(*query, filterCandidates());
}

void VelquinViewModel::onSearchFinished(const RecordingSearch::Result& result)
{
    if (result.query != trimmedSearchQuery())
        return;
    m_searchResult = result;
    m_snippets = result.snippets;
    m_snippetsWanted.clear();
    QList<RecordingListing> shown;
    const QStringList ids = filterCandidates();
    const QSet<QString> keep(ids.begin(), ids.end());
    for (const RecordingListing& item : m_currentRecordings) {
        if (keep.contains(item.id) && result.matches.contains(item.id))
            shown.append(item);
    }
    m_displayed = shown;
    m_model->setItems(std::move(shown));
    m_model->refreshAll();
    emit displayedRecordingsChanged();
    emit isSearchingChanged();
}

QString VelquinViewModel::listHeader() const
{
    if (!filterActive())
        return QStringLiteral("Recent");
    return m_displayed.size() == 1 ? QStringLiteral("1 result")
                                   : QStringLiteral("%1 results").arg(m_displayed.size());
}

QString VelquinViewModel::noMatchMessage() const
{
    if (const std::optional<QString> query = trimmedSearchQuery())
        return QStringLiteral("No matches for “%1”").arg(*query);
    if (m_selectedTopicID) {
        if (const std::optional<Topic> topic = m_deps.topicStore->topicWithID(*m_selectedTopicID))
            return QStringLiteral("No recordings labeled “%1”").arg(topic->name);
    }
    return QStringLiteral("No matches");
}

void VelquinViewModel::setCurrentRecordings(QList<RecordingListing> recordings)
{
    const bool wasEmpty = m_currentRecordings.isEmpty();
    m_currentRecordings = std::move(recordings);
    emit currentRecordingsChanged();
    Q_UNUSED(wasEmpty);
    updateDisplayed();
}

void VelquinViewModel::replaceRecording(const RecordingListing& row)
{
    for (qsizetype i = 0; i < m_currentRecordings.size(); ++i) {
        if (m_currentRecordings[i].id == row.id) {
            QList<RecordingListing> recordings = m_currentRecordings;
            recordings[i] = row;
            m_search.invalidate(row.id);
            setCurrentRecordings(std::move(recordings));
            return;
        }
    }
}

void VelquinViewModel::removeRecording(const QString& recordingID)
{
    m_search.forget(recordingID);
    QList<RecordingListing> recordings = m_currentRecordings;
    const qsizetype removed
        = recordings.removeIf([&](const RecordingListing& item) { return item.id == recordingID; });
    if (removed > 0)
        setCurrentRecordings(std::move(recordings));
}

QCoro::Task<void> VelquinViewModel::loadRecordings()
{
    const quint64 generation = ++m_loadGeneration;
    QPointer<VelquinViewModel> self(this);
    QList<RecordingListing> listing;
    try {
        auto fetch = m_listSource.fetchListing();
        listing = co_await std::move(fetch);
    } catch (const std::exception& error) {
        qCCritical(lc()).noquote() << "Failed to load recordings:" << describe(error);
        co_return;
    }
    if (!self || generation != m_loadGeneration)
        co_return;
    setCurrentRecordings(std::move(listing));
    emit recordingsLoaded();
}

QCoro::Task<void> VelquinViewModel::refreshRecording(QString recordingID)
{
    m_search.invalidate(recordingID);
    const bool listed = std::any_of(m_currentRecordings.begin(), m_currentRecordings.end(),
        [&](const RecordingListing& item) { return item.id == recordingID; });
    if (!listed) {
        auto load = loadRecordings();
        co_await std::move(load);
        co_return;
    }
    ++m_loadGeneration; // a full load still under way would bring back the old row
    QPointer<VelquinViewModel> self(this);
    std::optional<RecordingInfo> row;
    try {
        auto fetch = m_deps.recordingRepository->fetchRecording(recordingID);
        row = co_await std::move(fetch);
    } catch (const std::exception&) {
        co_return;
    }
    if (self && row)
        replaceRecording(RecordingListing::fromInfo(*row));
}

void VelquinViewModel::requestSnippet(const QString& recordingID)
{
    if (m_snippetsWanted.contains(recordingID))
        return;
    const bool first = m_snippetsWanted.isEmpty();
    m_snippetsWanted.insert(recordingID);
    if (!first)
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!m_searchResult || m_snippetsWanted.isEmpty())
                return;
            QStringList ids;
            for (const QString& id : std::as_const(m_snippetsWanted)) {
                if (!m_snippets.contains(id))
                    ids.append(id);
            }
            m_search.requestExcerpts(m_searchResult->query, ids);
        },
        Qt::QueuedConnection);
}

void VelquinViewModel::requestSummaryHead(const QString& recordingID)
{
    if (m_summaryHeadsWanted.contains(recordingID))
        return;
    const bool first = m_summaryHeadsWanted.isEmpty();
    m_summaryHeadsWanted.insert(recordingID);
    if (first)
        QMetaObject::invokeMethod(
            this, [this] { fetchSummaryHeads(); }, Qt::QueuedConnection);
}

QCoro::Task<void> VelquinViewModel::fetchSummaryHeads()
{
    const QStringList ids(m_summaryHeadsWanted.begin(), m_summaryHeadsWanted.end());
    QPointer<VelquinViewModel> self(this);
    QHash<QString, QString> heads;
    try {
        auto fetch = m_listSource.fetchSummaryHeads(ids);
        heads = co_await std::move(fetch);
    } catch (const std::exception& error) {
        qCWarning(lc()).noquote() << "Could not read the summaries' first lines:" << describe(error);
    }
    if (!self)
        co_return;
    for (const QString& id : ids)
        m_summaryHeadsWanted.remove(id);
    for (RecordingListing& item : m_currentRecordings) {
        const auto it = heads.constFind(item.id);
        if (it != heads.constEnd())
            item.summaryHead = it.value();
    }
    for (RecordingListing& item : m_displayed) {
        const auto it = heads.constFind(item.id);
        if (it != heads.constEnd())
            item.summaryHead = it.value();
    }
    m_model->setSummaryHeads(heads);
}

void VelquinViewModel::reloadSoon()
{
    QMetaObject::invokeMethod(
        this, [this] { loadRecordings(); }, Qt::QueuedConnection);
}

QCoro::Task<void> VelquinViewModel::deleteRecording(QString recordingID)
{
    QPointer<VelquinViewModel> self(this);
    // The recording being captured is discarded: its capture stops and nothing of it is left.
    if (m_deps.recording->currentRecordingID() == recordingID) {
        auto discard = m_deps.recording->discardRecording();
        co_await std::move(discard);
        co_return;
    }
    std::optional<RecordingListing> item;
    for (const RecordingListing& candidate : m_currentRecordings) {
        if (candidate.id == recordingID)
            item = candidate;
    }
    QUrl fileURL = item ? item->recordingURL : QUrl();
    try {
        if (!item) {
            auto fetch = m_deps.recordingRepository->fetchRecording(recordingID);
            if (std::optional<RecordingInfo> row = co_await std::move(fetch))
                fileURL = row->recordingURL;
        }
        auto remove = m_deps.recordingRepository->deleteRecording(recordingID);
        co_await std::move(remove);
    } catch (const std::exception& error) {
        // Nothing else is touched: processing goes on as it was, files and labels stay.
        const QString description = describe(error);
        qCCritical(lc()).noquote() << "Failed to delete recording" << recordingID << ":" << description;
        if (self)
            reportError(QStringLiteral("Couldn't delete recording: ") + description);
        co_return;
    }
    if (m_deps.processingCoordinator) {
        auto stop = m_deps.processingCoordinator->stop(recordingID);
        co_await std::move(stop);
    }
    if (!fileURL.isEmpty())
        QFile::remove(fileURL.toLocalFile());
    if (!self)
        co_return;
    m_deps.speakerStore->remove(recordingID);
    m_deps.topicStore->removeAssignment(recordingID);
    removeRecording(recordingID);
}

QCoro::Task<void> VelquinViewModel::renameRecording(QString recordingID, QString name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        co_return;
    QPointer<VelquinViewModel> self(this);
    try {
        auto update = m_deps.recordingRepository->updateTitle(recordingID, trimmed);
        co_await std::move(update);
    } catch (const std::exception& error) {
        const QString description = describe(error);
        qCCritical(lc()).noquote() << "Failed to rename recording" << recordingID << ":" << description;
        if (self)
            reportError(QStringLiteral("Couldn't rename recording: ") + description);
        co_return;
    }
    std::optional<RecordingInfo> row;
    try {
        auto fetch = m_deps.recordingRepository->fetchRecording(recordingID);
        row = co_await std::move(fetch);
    } catch (const std::exception&) {
    }
    if (self && row)
        replaceRecording(RecordingListing::fromInfo(*row));
}

QCoro::Task<void> VelquinViewModel::retryRecording(QString recordingID)
{
    if (!m_deps.processingCoordinator)
        co_return;
    auto enqueue
        = m_deps.processingCoordinator->enqueue(ProcessingRequest::missing, recordingID, std::nullopt);
    co_await std::move(enqueue);
}

QCoro::Task<void> VelquinViewModel::copyText(QString recordingID, bool summary)
{
    QPointer<VelquinViewModel> self(this);
    std::optional<RecordingInfo> row;
    try {
        auto fetch = m_deps.recordingRepository->fetchRecording(recordingID);
        row = co_await std::move(fetch);
    } catch (const std::exception& error) {
        if (self)
            reportError(QStringLiteral("Couldn't copy: ") + describe(error));
        co_return;
    }
    if (!self || !row)
        co_return;
    const std::optional<QString>& text = summary ? row->summaryText : row->transcriptionText;
    if (text)
        QGuiApplication::clipboard()->setText(*text);
}

QCoro::Task<void> VelquinViewModel::followMeetingPreference()
{
    const quint64 generation = ++m_preferenceGeneration;
    QPointer<VelquinViewModel> self(this);
    bool enabled = false;
    if (m_deps.userPreferencesRepository) {
        try {
            auto fetch = m_deps.userPreferencesRepository->fetchPreferences();
            enabled = (co_await std::move(fetch)).autoDetectMeetings;
        } catch (const std::exception& error) {
            qCCritical(lc()).noquote() << "Failed to load meeting detection preferences:" << describe(error);
        }
    }
    if (!self || generation != m_preferenceGeneration)
        co_return;
    MeetingDetectionServiceType* detection = m_deps.meetingDetectionService;
    if (!detection)
        co_return;
    if (!enabled) {
        if (m_followingMeetings) {
            detection->stopMonitoring();
            m_deps.recording->handleMeetingState(MeetingState::inactive());
            m_followingMeetings = false;
            emit meetingDetectionFollowed(false);
        }
        co_return;
    }
    if (m_followingMeetings)
        co_return;
    m_deps.recording->followMeetingDetection(*detection);
    std::shared_ptr<PermissionsHelperType> permissions = m_deps.permissionsHelper;
    auto probe = permissions->checkScreenRecordingPermission();
    const bool allowed = co_await std::move(probe);
    if (!self || generation != m_preferenceGeneration)
        co_return;
    if (!allowed) {
        qCCritical(lc()) << "Meeting detection permission denied";
        co_return;
    }
    detection->startMonitoring();
    m_followingMeetings = true;
    emit meetingDetectionFollowed(true);
}

void VelquinViewModel::startRecording()
{
    m_deps.recording->startRecording();
}

void VelquinViewModel::stopRecording()
{
    m_deps.recording->stopRecording();
}

void VelquinViewModel::toggleRecording()
{
    if (isRecording())
        stopRecording();
    else
        startRecording();
}

void VelquinViewModel::discardRecording()
{
    m_deps.recording->discardRecording();
}

void VelquinViewModel::recordWithoutMicrophone()
{
    setMicrophoneEnabled(false);
    startRecording();
}

void VelquinViewModel::requestDelete(const QString& recordingID)
{
    deleteRecording(recordingID);
}

void VelquinViewModel::requestRename(const QString& recordingID, const QString& name)
{
    renameRecording(recordingID, name);
}

void VelquinViewModel::requestRetry(const QString& recordingID)
{
    retryRecording(recordingID);
}

void VelquinViewModel::copyTranscript(const QString& recordingID)
{
    copyText(recordingID, false);
}

void VelquinViewModel::copySummary(const QString& recordingID)
{
    copyText(recordingID, true);
}

void VelquinViewModel::openSettings()
{
    if (m_delegate)
        m_delegate->openSettings();
}

void VelquinViewModel::openRecording(const QString& recordingID)
{
    if (m_delegate)
        m_delegate->openRecording(recordingID);
}

bool VelquinViewModel::runSettingsProgram(const QStringList& candidates)
{
    if (m_deps.openSettingsProgram)
        return m_deps.openSettingsProgram(candidates);
    // Fixed program names only: nothing of the user's data reaches a command line.
    for (const QString& candidate : candidates) {
        QStringList arguments = candidate.split(QLatin1Char(' '));
        const QString program = QStandardPaths::findExecutable(arguments.takeFirst());
        if (!program.isEmpty() && QProcess::startDetached(program, arguments))
            return true;
    }
    return false;
}

void VelquinViewModel::openMicrophoneSettings()
{
    if (!runSettingsProgram({ QStringLiteral("pavucontrol --tab=4"),
            QStringLiteral("gnome-control-center sound"), QStringLiteral("systemsettings kcm_pulseaudio") }))
        reportError(
            QStringLiteral("Open your desktop's sound settings and make sure the microphone is not muted "
                           "or blocked for Velquin."));
}

void VelquinViewModel::openScreenRecordingSettings()
{
    reportError(
        QStringLiteral("Velquin reads window titles to find meetings. This needs an X11 session (or "
                       "XWayland); on a Wayland session without it, meeting detection is unavailable."));
}

void VelquinViewModel::processingDidStart(const QString& recordingID)
{
    qCInfo(lc()).noquote() << "Processing started for recording:" << recordingID;
    reloadSoon();
}

void VelquinViewModel::processingDidComplete(const QString& recordingID, const ProcessingResult&)
{
    qCInfo(lc()).noquote() << "Processing completed for recording:" << recordingID;
    m_search.invalidate(recordingID);
    reloadSoon();
    qCInfo(lc()).noquote() << "Summary ready for recording" << recordingID;
}

void VelquinViewModel::processingDidFail(const QString& recordingID, const ProcessingError& error)
{
    const QString description = error.errorDescription();
    qCCritical(lc()).noquote() << "Processing failed for recording" << recordingID << ":" << description;
    reloadSoon();
    const bool retryable = error.errorCase() != ProcessingError::Case::fileNotFound
        && error.errorCase() != ProcessingError::Case::cancelled;
    reportError(
        retryable ? description + QStringLiteral(". You can retry from the recordings list.") : description);
}

void VelquinViewModel::processingStateDidChange(const QString& recordingID, RecordingProcessingState state)
{
    QString name = statusWord(state);
    if (name.isEmpty())
        name = QStringLiteral("Completed");
    qCInfo(lc()).noquote() << "Processing state changed for" << recordingID << ":" << name;
    reloadSoon();
}

} // namespace velquin
