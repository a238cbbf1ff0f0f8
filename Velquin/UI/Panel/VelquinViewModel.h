#pragma once

#include "Processing/ProcessingCoordinator.h"
#include "UI/Common/RecordingController.h"
#include "UI/Common/WarningManager.h"
#include "UI/Panel/RecordingListing.h"
#include "UI/Panel/RecordingSearch.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>

#include <QCoroTask>

#include <functional>
#include <memory>

namespace velquin {

class AppSelectionViewModel;
class CoreDataManagerType;
class Defaults;
class MeetingDetectionServiceType;
class PermissionsHelperType;
class RecordingListModel;
class RecordingRepositoryType;
class RecordingSpeakerStore;
class TopicStore;
class UserPreferencesRepositoryType;

// Posted (no userInfo) by whoever changes the stored preferences, so that what follows them, such
// as automatic meeting detection, follows at once.
inline const QString kPreferencesDidChangeNotification = QStringLiteral("velquin.preferences.didChange");
inline const QString kOnboardingDidCompleteNotification = QStringLiteral("velquin.onboarding.didComplete");

// The shell's side of the main panel: the panel manager opens the settings or a recording's screen.
class VelquinViewModelDelegate
{
public:
    virtual ~VelquinViewModelDelegate() = default;
    virtual void openSettings() = 0;
    virtual void openRecording(const QString& recordingID) = 0;
};

// The hub of the panel: the recordings list kept in step with the store (a light listing: no
// transcript or summary is loaded to show it), search and topic filter, rename and delete, the
// processing queue's activities and callbacks, the warnings, the recording in progress (through
// the RecordingController it shares with the overlay), meeting detection as the preference says,
// and the errors the home screen shows. Main thread only; lives as long as the program.
class VelquinViewModel : public QObject, public ProcessingCoordinatorDelegate
{
    Q_OBJECT
    Q_PROPERTY(velquin::RecordingController* recording READ recording CONSTANT)
    Q_PROPERTY(velquin::TopicStore* topicStore READ topicStore CONSTANT)
    Q_PROPERTY(velquin::RecordingListModel* recordings READ recordings CONSTANT)
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(bool isMicrophoneEnabled READ isMicrophoneEnabled WRITE setMicrophoneEnabled NOTIFY
            isMicrophoneEnabledChanged)
    Q_PROPERTY(bool showErrorToast READ showErrorToast WRITE setShowErrorToast NOTIFY showErrorToastChanged)
    Q_PROPERTY(bool showMicPermissionAlert READ showMicPermissionAlert WRITE setShowMicPermissionAlert NOTIFY
            showMicPermissionAlertChanged)
    Q_PROPERTY(bool showScreenPermissionAlert READ showScreenPermissionAlert WRITE
            setShowScreenPermissionAlert NOTIFY showScreenPermissionAlertChanged)
    Q_PROPERTY(QVariantList activeWarnings READ activeWarningsForScreens NOTIFY activeWarningsChanged)
    Q_PROPERTY(QString searchQuery READ searchQuery WRITE setSearchQuery NOTIFY searchQueryChanged)
    Q_PROPERTY(QString trimmedSearchQuery READ trimmedSearchQueryText NOTIFY searchQueryChanged)
    Q_PROPERTY(QString selectedTopicID READ selectedTopicIDText WRITE setSelectedTopicIDText NOTIFY
            selectedTopicIDChanged)
    Q_PROPERTY(bool hasRecordings READ hasRecordings NOTIFY currentRecordingsChanged)
    Q_PROPERTY(bool filterActive READ filterActive NOTIFY displayedRecordingsChanged)
    Q_PROPERTY(bool isSearching READ isSearching NOTIFY isSearchingChanged)
    Q_PROPERTY(QString listHeader READ listHeader NOTIFY displayedRecordingsChanged)
    Q_PROPERTY(QString noMatchMessage READ noMatchMessage NOTIFY displayedRecordingsChanged)
public:
    static constexpr int kRecentLimit = 20;

    struct Dependencies
    {
        RecordingController* recording = nullptr; // shared with the overlay
        RecordingRepositoryType* recordingRepository = nullptr;
        CoreDataManagerType* store = nullptr; // for the light listing and search
        ProcessingCoordinatorType* processingCoordinator = nullptr;
        WarningManagerType* warningManager = nullptr;
        UserPreferencesRepositoryType* userPreferencesRepository = nullptr;
        MeetingDetectionServiceType* meetingDetectionService = nullptr; // optional
        std::shared_ptr<PermissionsHelperType> permissionsHelper; // optional: a PermissionsHelper
        AppSelectionViewModel* appSelectionViewModel = nullptr; // optional; refreshed once
        TopicStore* topicStore = nullptr; // default: TopicStore::shared()
        RecordingSpeakerStore* speakerStore = nullptr; // default: RecordingSpeakerStore::shared()
        Defaults* defaults = nullptr; // "microphoneEnabled"; default: Defaults::standard()
        // Opens a desktop settings program; default: starts the first of the known ones found.
        std::function<bool(const QStringList& candidates)> openSettingsProgram;
    };

    explicit VelquinViewModel(Dependencies dependencies, QObject* parent = nullptr);
    ~VelquinViewModel() override;

    RecordingController* recording() const { return m_deps.recording; }
    TopicStore* topicStore() const { return m_deps.topicStore; }
    RecordingListModel* recordings() const { return m_model; }
    ProcessingCoordinatorType* processingCoordinator() const { return m_deps.processingCoordinator; }

    VelquinViewModelDelegate* delegate() const { return m_delegate; }
    void setDelegate(VelquinViewModelDelegate* delegate) { m_delegate = delegate; }

    bool isRecording() const { return m_deps.recording->isRecording(); }
    QString errorMessage() const { return m_errorMessage; }
    bool isMicrophoneEnabled() const { return m_isMicrophoneEnabled; }
    void setMicrophoneEnabled(bool enabled);
    bool showErrorToast() const { return m_showErrorToast; }
    void setShowErrorToast(bool show);
    bool showMicPermissionAlert() const { return m_showMicPermissionAlert; }
    void setShowMicPermissionAlert(bool show);
    bool showScreenPermissionAlert() const { return m_showScreenPermissionAlert; }
    void setShowScreenPermissionAlert(bool show);
    const QList<WarningItem>& activeWarnings() const { return m_activeWarnings; }
    const ProcessingActivities& processingActivities() const { return m_activities; }

    QString searchQuery() const { return m_searchQuery; }
    void setSearchQuery(const QString& query);
    std::optional<QString> trimmedSearchQuery() const;
    std::optional<QString> selectedTopicID() const { return m_selectedTopicID; }
    void setSelectedTopicID(const std::optional<QString>& topicID);

    const QList<RecordingListing>& currentRecordings() const { return m_currentRecordings; }
    // What the list shows: the 20 newest without a filter; otherwise every recording with the
    // selected topic whose title, transcript or summary holds the query (as of the last finished
    // search), in list order.
    const QList<RecordingListing>& displayedRecordings() const;
    QString snippetFor(const QString& recordingID) const { return m_snippets.value(recordingID); }
    bool isSearching() const { return m_search.isSearching(); }
    bool hasRecordings() const { return !m_currentRecordings.isEmpty(); }
    bool filterActive() const { return trimmedSearchQuery() || m_selectedTopicID; }
    QString listHeader() const;
    QString noMatchMessage() const;

    QCoro::Task<void> loadRecordings();
    QCoro::Task<void> deleteRecording(QString recordingID);
    QCoro::Task<void> renameRecording(QString recordingID, QString name);
    QCoro::Task<void> retryRecording(QString recordingID);
    QCoro::Task<void> copyText(QString recordingID, bool summary);
    // Re-reads the meeting-detection preference and starts or stops detection to match.
    QCoro::Task<void> followMeetingPreference();

    // For the screens: each starts its operation and returns at once.
    Q_INVOKABLE void startRecording();
    Q_INVOKABLE void stopRecording();
    Q_INVOKABLE void toggleRecording();
    Q_INVOKABLE void discardRecording();
    Q_INVOKABLE void recordWithoutMicrophone();
    Q_INVOKABLE void requestDelete(const QString& recordingID);
    Q_INVOKABLE void requestRename(const QString& recordingID, const QString& name);
    Q_INVOKABLE void requestRetry(const QString& recordingID);
    Q_INVOKABLE void copyTranscript(const QString& recordingID);
    Q_INVOKABLE void copySummary(const QString& recordingID);
    Q_INVOKABLE void openSettings();
    Q_INVOKABLE void openRecording(const QString& recordingID);
    Q_INVOKABLE void openMicrophoneSettings();
    Q_INVOKABLE void openScreenRecordingSettings();
    Q_INVOKABLE void clearSearch() { setSearchQuery({}); }
    // The live duration as the overlay and the list show it ("m:ss", "h:mm:ss").
    Q_INVOKABLE QString formatDuration(double seconds) const { return velquin::formatDuration(seconds); }
    // The search field got the focus: the texts are read ahead of the first keystroke.
    Q_INVOKABLE void prepareSearch() { m_search.prepare(); }

    // ProcessingCoordinatorDelegate
    void processingDidStart(const QString& recordingID) override;
    void processingDidComplete(const QString& recordingID, const ProcessingResult& result) override;
    void processingDidFail(const QString& recordingID, const ProcessingError& error) override;
    void processingStateDidChange(const QString& recordingID, RecordingProcessingState state) override;

signals:
    void isRecordingChanged();
    void errorMessageChanged();
    void isMicrophoneEnabledChanged();
    void showErrorToastChanged();
    void showMicPermissionAlertChanged();
    void showScreenPermissionAlertChanged();
    void activeWarningsChanged();
    void searchQueryChanged();
    void selectedTopicIDChanged();
    void currentRecordingsChanged();
    void displayedRecordingsChanged();
    void isSearchingChanged();
    void processingActivitiesChanged();
    // A full load has assigned its result (tests and benchmarks wait for it).
    void recordingsLoaded();
    void meetingDetectionFollowed(bool following);

private:
    QString trimmedSearchQueryText() const { return trimmedSearchQuery().value_or(QString()); }
    QString selectedTopicIDText() const { return m_selectedTopicID.value_or(QString()); }
    void setSelectedTopicIDText(const QString& id);
    QVariantList activeWarningsForScreens() const;
    void setErrorMessage(const QString& message);
    void reportError(const QString& message); // sets the message and shows the toast
    void setCurrentRecordings(QList<RecordingListing> recordings);
    void replaceRecording(const RecordingListing& row);
    void removeRecording(const QString& recordingID);
    QCoro::Task<void> refreshRecording(QString recordingID);
    void reloadSoon();
    void requestSummaryHead(const QString& recordingID);
    void requestSnippet(const QString& recordingID);
    QCoro::Task<void> fetchSummaryHeads();
    void updateDisplayed();
    QStringList filterCandidates() const;
    void startSearch();
    void onSearchFinished(const RecordingSearch::Result& result);
    bool runSettingsProgram(const QStringList& candidates);

    Dependencies m_deps;
    VelquinViewModelDelegate* m_delegate = nullptr;
    RecordingListSource m_listSource;
    RecordingSearch m_search;
    RecordingListModel* m_model = nullptr;

    QString m_errorMessage;
    bool m_isMicrophoneEnabled = false;
    bool m_showErrorToast = false;
    bool m_showMicPermissionAlert = false;
    bool m_showScreenPermissionAlert = false;
    QList<WarningItem> m_activeWarnings;
    ProcessingActivities m_activities;
    QString m_searchQuery;
    std::optional<QString> m_selectedTopicID;
    QList<RecordingListing> m_currentRecordings;
    QList<RecordingListing> m_displayed;
    // The last finished search: its query and hits.
    std::optional<RecordingSearch::Result> m_searchResult;
    QHash<QString, QString> m_snippets;
    quint64 m_loadGeneration = 0;
    bool m_followingMeetings = false;
    quint64 m_preferenceGeneration = 0;
    std::vector<quint64> m_hubTokens;
    QSet<QString> m_summaryHeadsWanted; // asked for, not yet read
    QSet<QString> m_snippetsWanted;
};

} // namespace velquin
