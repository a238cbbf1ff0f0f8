#pragma once

#include "Transcription/TranscriptionEngines.h"
#include "Transcription/TranscriptionTypes.h"
#include "UI/Settings/ModelDescriptions.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace velquin {

class AsyncLock;
class Defaults;
class KeychainServiceType;
class RemoteTranscriptionEngine;
struct RemoteTranscriptionProvider;
class TranscriptionEngine;
class VoicePrintStore;
class WhisperBackend;
class WhisperModelRepositoryType;

inline constexpr const char* kCohereLanguageKey = "velquin.transcription.cohereLanguage";

// The transcription tab's view model: which transcription models are downloaded, being downloaded
// (with progress) or deleted, and which one is selected; the cloud models' API keys; the speaker
// switches and the known voices. Lives as long as the program. Main thread only.
//
// A cloud model counts as downloaded once its provider's key is stored and the provider accepted
// it for that model. Every failure is reported: model actions in `errorMessage`, connections in
// `remoteError`, voice changes in `voicesError`.
class WhisperModelsViewModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString selectedModel READ selectedModelText NOTIFY changed)
    Q_PROPERTY(QStringList downloadedModels READ downloadedModelList NOTIFY changed)
    Q_PROPERTY(QStringList downloadingModels READ downloadingModelList NOTIFY changed)
    Q_PROPERTY(QStringList deletingModels READ deletingModelList NOTIFY changed)
    Q_PROPERTY(QVariantMap downloadProgress READ downloadProgressMap NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessageText WRITE setErrorMessageText NOTIFY changed)
    Q_PROPERTY(bool showingError READ showingError WRITE setShowingError NOTIFY changed)
    Q_PROPERTY(QString keyEntryModel READ keyEntryModelText WRITE setKeyEntryModelText NOTIFY changed)
    Q_PROPERTY(QString remoteError READ remoteErrorText WRITE setRemoteErrorText NOTIFY changed)
    Q_PROPERTY(QStringList providersWithKey READ providersWithKeyList NOTIFY changed)
    Q_PROPERTY(bool diarizeSpeakers READ diarizeSpeakers WRITE setDiarizeSpeakers NOTIFY changed)
    Q_PROPERTY(bool recallSpeakers READ recallSpeakers WRITE setRecallSpeakers NOTIFY changed)
    Q_PROPERTY(QStringList recommendedModels READ recommendedModels CONSTANT)
    Q_PROPERTY(QStringList remoteModels READ remoteModels CONSTANT)
    Q_PROPERTY(QStringList olderDownloadedModels READ olderDownloadedModels NOTIFY changed)
    Q_PROPERTY(QVariantList remoteProviders READ remoteProviderList CONSTANT)
    Q_PROPERTY(QString cohereModelName READ cohereModelName CONSTANT)
    Q_PROPERTY(QString cohereLanguage READ cohereLanguage WRITE setCohereLanguage NOTIFY changed)
    Q_PROPERTY(QVariantList cohereLanguages READ cohereLanguages CONSTANT)
    Q_PROPERTY(QVariantList knownSpeakers READ knownSpeakers NOTIFY voicesChanged)
    Q_PROPERTY(QString voicesError READ voicesError WRITE setVoicesError NOTIFY voicesChanged)
    Q_PROPERTY(QString voicesSetAside READ voicesSetAside NOTIFY voicesChanged)

public:
    static inline const QString kDefaultWhisperModel
        = QStringLiteral("openai_whisper-large-v3-v20240930_turbo");

    struct Dependencies
    {
        WhisperModelRepositoryType* repository = nullptr; // required
        Defaults* defaults = nullptr; // default: Defaults::standard()
        KeychainServiceType* keychain = nullptr; // default: RemoteTranscriptionProvider::keychain()
        WhisperBackend* whisper = nullptr; // default: WhisperBackend::shared()
        std::function<QList<TranscriptionEngine*>()> engines; // default: TranscriptionEngines::all
        std::optional<QList<TranscriptionEngines::RetiredModel>> retiredModels; // default: the catalogue's
        AsyncLock* lock = nullptr; // default: AsyncLock::shared()
        // Fetches the speaker models ahead of first use. Default: the shared diarizer's prefetch.
        std::function<QCoro::Task<void>()> prefetchDiarization;
        // The size of a Whisper model's files. Default: ModelSizeInfo::fetch from the public hub.
        std::function<QCoro::Task<ModelSizeInfo>(QString)> sizeLookup;
        // Where Whisper models are kept. Default: OnDeviceWhisperBackend::cacheDirectory().
        QString whisperCacheDirectory;
        VoicePrintStore* voicePrints = nullptr; // default: VoicePrintStore::shared()
    };

    explicit WhisperModelsViewModel(Dependencies dependencies, QObject* parent = nullptr);
    ~WhisperModelsViewModel() override;

    // Published state.
    std::optional<QString> selectedModel() const { return m_selectedModel; }
    const QSet<QString>& downloadedModels() const { return m_downloaded; }
    const QSet<QString>& downloadingModels() const { return m_downloading; }
    const QSet<QString>& deletingModels() const { return m_deleting; }
    const QHash<QString, double>& downloadProgress() const { return m_progress; }
    std::optional<QString> errorMessage() const { return m_errorMessage; }
    bool showingError() const { return m_showingError; }
    void setShowingError(bool on);
    std::optional<QString> keyEntryModel() const { return m_keyEntryModel; }
    std::optional<QString> remoteError() const { return m_remoteError; }
    const QSet<QString>& providersWithKey() const { return m_providersWithKey; }
    bool diarizeSpeakers() const { return m_diarizeSpeakers; }
    void setDiarizeSpeakers(bool on);
    bool recallSpeakers() const { return m_recallSpeakers; }
    void setRecallSpeakers(bool on);
    bool isLoaded() const { return m_loaded; }

    // The lists the screen shows.
    QStringList allModelNames() const;
    QStringList recommendedModels() const;
    QStringList remoteModels() const;
    QStringList olderDownloadedModels() const;
    QList<const RemoteTranscriptionProvider*> remoteProviders() const;
    std::optional<ModelInfo> modelInfo(const QString& name) const;

    // One row's fixed texts: displayName, helpText, isRemote, isAvailable, unavailableReason.
    Q_INVOKABLE QVariantMap rowInfo(const QString& name) const;

    // Actions: each returns at once; results arrive through the published state.
    Q_INVOKABLE void select(const QString& name);
    Q_INVOKABLE void download(const QString& name);
    // Stops a model download under way; a stopped engine download leaves no files behind.
    Q_INVOKABLE void cancelDownload(const QString& name);
    Q_INVOKABLE bool canCancelDownload(const QString& name) const { return m_stops.contains(name); }
    Q_INVOKABLE void deleteModel(const QString& name);
    Q_INVOKABLE void dismissError();

    // Cloud keys.
    void activateRemote(RemoteTranscriptionEngine& engine);
    void connect(RemoteTranscriptionEngine& engine, std::optional<QString> apiKey);
    Q_INVOKABLE void saveKey(const QString& key);
    Q_INVOKABLE void cancelKeyEntry();
    Q_INVOKABLE void removeKey(const QString& providerId);
    // Which provider the open key entry belongs to ("" when none).
    Q_INVOKABLE QString keyEntryProvider() const;

    // Cohere Transcribe's language.
    QString cohereModelName() const;
    QString cohereLanguage() const;
    void setCohereLanguage(const QString& code);
    static QVariantList cohereLanguages();

    // Known voices.
    QVariantList knownSpeakers() const;
    Q_INVOKABLE void forgetVoice(const QString& name);
    Q_INVOKABLE void forgetAllVoices();
    QString voicesError() const { return m_voicesError; }
    void setVoicesError(const QString& text);
    QString voicesSetAside() const;

    Q_INVOKABLE void copyToClipboard(const QString& text) const;

    // The asynchronous bodies (tests await them).
    QCoro::Task<void> loadModels();
    QCoro::Task<void> ensureSelection();
    QCoro::Task<void> selectModel(QString name);
    QCoro::Task<void> downloadWhisperModel(QString name);
    QCoro::Task<void> downloadEngineModel(QString name, TranscriptionEngine* engine);
    QCoro::Task<void> runDeletion(QString name);
    QCoro::Task<void> runConnection(RemoteTranscriptionEngine* engine, std::optional<QString> apiKey);
    QCoro::Task<void> runKeyRemoval(QString providerId);

signals:
    void changed();
    void voicesChanged();
    // The start-up load has finished (also after a failure).
    void loaded();
    // An action of the given kind ended ("select", "download", "delete", "connect", "removeKey").
    void actionFinished(const QString& kind, const QString& name);

private:
    TranscriptionEngine* engineNamed(const QString& name) const;
    bool isLocalCandidate(const QString& name) const;
    void fail(const QString& prefix, const QString& description);
    void applyProgress(const QString& name, double fraction);
    ProgressCallback progressReporter(const QString& name);
    QCoro::Task<bool> storeSelection(QString name);
    QCoro::Task<void> finishDownload(QString name);
    // Ends a download that did not finish: stopped (no failure) or failed.
    void abandonDownload(const QString& name, const std::optional<QString>& failure);

    QString selectedModelText() const { return m_selectedModel.value_or(QString()); }
    QStringList downloadedModelList() const;
    QStringList downloadingModelList() const;
    QStringList deletingModelList() const;
    QVariantMap downloadProgressMap() const;
    QString errorMessageText() const { return m_errorMessage.value_or(QString()); }
    void setErrorMessageText(const QString& text);
    QString keyEntryModelText() const { return m_keyEntryModel.value_or(QString()); }
    void setKeyEntryModelText(const QString& name);
    QString remoteErrorText() const { return m_remoteError.value_or(QString()); }
    void setRemoteErrorText(const QString& text);
    QStringList providersWithKeyList() const;
    QVariantList remoteProviderList() const;

    Dependencies m_deps;
    std::optional<QString> m_selectedModel;
    QSet<QString> m_downloaded;
    QSet<QString> m_downloading;
    QSet<QString> m_deleting;
    QHash<QString, double> m_progress;
    std::optional<QString> m_errorMessage;
    bool m_showingError = false;
    std::optional<QString> m_keyEntryModel;
    std::optional<QString> m_remoteError;
    QSet<QString> m_providersWithKey;
    bool m_diarizeSpeakers = true;
    bool m_recallSpeakers = true;
    bool m_loaded = false;
    QString m_voicesError;
    QHash<QString, std::shared_ptr<std::stop_source>> m_stops;
    // Progress reports come from other threads; they check this before touching the view model.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace velquin
