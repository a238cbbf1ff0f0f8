#include "UI/Settings/WhisperModelsViewModel.h"

#include "ModelHub/ModelHubClient.h"
#include "Platform/Async.h"
#include "Platform/Defaults.h"
#include "Platform/Error.h"
#include "Platform/Log.h"
#include "Store/KeychainServiceType.h"
#include "Store/WhisperModelRepositoryType.h"
#include "Transcription/AsyncLock.h"
#include "Transcription/OnDeviceEngines.h"
#include "Transcription/OnDeviceWhisper.h"
#include "Transcription/RemoteTranscription.h"
#include "Transcription/RemoteTranscriptionEngine.h"
#include "Transcription/SpeakerDiarizer.h"
#include "Transcription/TranscriptionError.h"
#include "Transcription/TranscriptionService.h"
#include "Transcription/VoicePrintStore.h"
#include "Transcription/WhisperRecognizer.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace velquin {

namespace {

const QLoggingCategory& lc()
{
    return logCategory("WhisperModels");
}

const QString kRecallSpeakersKey = QStringLiteral("velquin.voiceprints.recallSpeakers");

QStringList sorted(const QSet<QString>& set)
{
    QStringList list(set.begin(), set.end());
    std::sort(list.begin(), list.end());
    return list;
}

} // namespace

WhisperModelsViewModel::WhisperModelsViewModel(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_deps(std::move(dependencies))
{
    Q_ASSERT(m_deps.repository);
    if (!m_deps.defaults)
        m_deps.defaults = &Defaults::standard();
    if (!m_deps.keychain)
        m_deps.keychain = &RemoteTranscriptionProvider::keychain();
    if (!m_deps.whisper)
        m_deps.whisper = &WhisperBackend::shared();
    if (!m_deps.engines)
        m_deps.engines = [] { return TranscriptionEngines::all(); };
    if (!m_deps.retiredModels)
        m_deps.retiredModels = TranscriptionEngines::retiredModels();
    if (!m_deps.lock)
        m_deps.lock = &AsyncLock::shared();
    if (!m_deps.prefetchDiarization)
        m_deps.prefetchDiarization = [] { return SpeakerDiarizer::shared().prefetch(); };
    if (!m_deps.sizeLookup)
        m_deps.sizeLookup = [](QString variant) { return ModelSizeInfo::fetch(variant); };
    if (m_deps.whisperCacheDirectory.isEmpty())
        m_deps.whisperCacheDirectory = OnDeviceWhisperBackend::cacheDirectory();
    if (!m_deps.voicePrints)
        m_deps.voicePrints = &VoicePrintStore::shared();

    m_diarizeSpeakers = diarizeSpeakersEnabled(m_deps.defaults);
    m_recallSpeakers = VoicePrintStore::recallSpeakersEnabled(*m_deps.defaults);

    QObject::connect(
        m_deps.voicePrints, &VoicePrintStore::speakersChanged, this, &WhisperModelsViewModel::voicesChanged);
    QObject::connect(
        m_deps.voicePrints, &VoicePrintStore::saveFailed, this, &WhisperModelsViewModel::setVoicesError);

    QMetaObject::invokeMethod(
        this, [this] { loadModels(); }, Qt::QueuedConnection);
}

WhisperModelsViewModel::~WhisperModelsViewModel()
{
    *m_alive = false;
    for (const auto& stop : std::as_const(m_stops))
        stop->request_stop();
}

// MARK: - Lists

TranscriptionEngine* WhisperModelsViewModel::engineNamed(const QString& name) const
{
    for (TranscriptionEngine* engine : m_deps.engines())
        if (engine->modelName() == name)
            return engine;
    return nullptr;
}

bool WhisperModelsViewModel::isLocalCandidate(const QString& name) const
{
    TranscriptionEngine* engine = engineNamed(name);
    return engine ? !engine->isRemote() : true;
}

QStringList WhisperModelsViewModel::allModelNames() const
{
    QStringList names { kDefaultWhisperModel };
    for (TranscriptionEngine* engine : m_deps.engines())
        names << engine->modelName();
    return names;
}

QStringList WhisperModelsViewModel::recommendedModels() const
{
    QStringList names;
    for (const QString& name : allModelNames())
        if (isLocalCandidate(name))
            names << name;
    return names;
}

QStringList WhisperModelsViewModel::remoteModels() const
{
    QStringList names;
    for (TranscriptionEngine* engine : m_deps.engines())
        if (engine->isRemote())
            names << engine->modelName();
    return names;
}

QStringList WhisperModelsViewModel::olderDownloadedModels() const
{
    // Every downloaded model outside the catalogue is listed, other names of the turbo model too:
    // a model on disk that no list shows could be neither chosen nor deleted.
    const QStringList all = allModelNames();
    QStringList names;
    for (const QString& name : m_downloaded)
        if (!all.contains(name))
            names << name;
    std::sort(names.begin(), names.end());
    return names;
}

QList<const RemoteTranscriptionProvider*> WhisperModelsViewModel::remoteProviders() const
{
    QList<const RemoteTranscriptionProvider*> providers;
    for (TranscriptionEngine* engine : m_deps.engines()) {
        auto* remote = dynamic_cast<RemoteTranscriptionEngine*>(engine);
        if (!remote)
            continue;
        const RemoteTranscriptionProvider* provider = remote->model().provider;
        if (std::none_of(providers.begin(), providers.end(), [&](auto* p) { return p->id == provider->id; }))
            providers << provider;
    }
    return providers;
}

std::optional<ModelInfo> WhisperModelsViewModel::modelInfo(const QString& name) const
{
    if (TranscriptionEngine* engine = engineNamed(name))
        return engine->modelInfo();
    const auto& table = modeldescriptions::whisperTable();
    if (auto it = table.constFind(name); it != table.constEnd())
        return *it;
    QString stripped = name;
    stripped.remove(QStringLiteral("-v2"));
    stripped.remove(QStringLiteral("-v3"));
    if (auto it = table.constFind(stripped); it != table.constEnd())
        return *it;
    return std::nullopt;
}

QVariantMap WhisperModelsViewModel::rowInfo(const QString& name) const
{
    TranscriptionEngine* engine = engineNamed(name);
    const std::optional<ModelInfo> info = modelInfo(name);
    const bool available = engine ? engine->isAvailable() : m_deps.whisper->isAvailable();
    return {
        { QStringLiteral("displayName"),
            engine ? engine->displayName() : modeldescriptions::displayName(name) },
        { QStringLiteral("helpText"), info ? modeldescriptions::helpText(*info) : QString() },
        { QStringLiteral("isRemote"), engine && engine->isRemote() },
        { QStringLiteral("isAvailable"), available },
        { QStringLiteral("unavailableReason"), available ? QString() : tr("Not available on this computer") },
    };
}

// MARK: - Start-up load

QCoro::Task<void> WhisperModelsViewModel::loadModels()
{
    QPointer<WhisperModelsViewModel> self(this);
    WhisperModelRepositoryType& repository = *m_deps.repository;
    auto retiring = TranscriptionService::removeRetiredModels(repository, *m_deps.retiredModels);
    co_await std::move(retiring);
    if (!self)
        co_return;

    QList<WhisperModelData> rows;
    try {
        auto fetching = repository.fetchAllModels();
        rows = co_await std::move(fetching);
    } catch (const std::exception& error) {
        if (!self)
            co_return;
        fail(QStringLiteral("Failed to load models: "), describe(error));
        m_loaded = true;
        emit loaded();
        co_return;
    }
    if (!self)
        co_return;

    // Which providers hold a key: yes, no, or unknown (a locked or absent secret store). Only a
    // definite "no" lets the start-up drop a provider's model records.
    struct Presence
    {
        QString id;
        std::optional<bool> hasKey;
    };
    QList<Presence> asked;
    for (const RemoteTranscriptionProvider* provider : remoteProviders())
        asked.push_back({ provider->id, std::nullopt });
    KeychainServiceType* keychain = m_deps.keychain;
    QStringList accounts;
    for (const RemoteTranscriptionProvider* provider : remoteProviders())
        accounts << provider->keychainAccount();
    auto probing = async::runInBackground([keychain, accounts] {
        QList<std::optional<bool>> answers;
        for (const QString& account : accounts) {
            try {
                answers << std::optional<bool>(keychain->retrieve(account).has_value());
            } catch (const std::exception&) {
                answers << std::optional<bool>();
            }
        }
        return answers;
    });
    const QList<std::optional<bool>> answers = co_await std::move(probing);
    if (!self)
        co_return;
    QSet<QString> withKey;
    QSet<QString> definitelyWithout;
    for (int i = 0; i < asked.size(); ++i) {
        if (!answers[i]) {
            qCWarning(lc()).noquote() << "[Remote] the secret store could not be asked about" << asked[i].id
                                      << "- its connected models are kept";
            withKey.insert(asked[i].id); // most likely still there; a connection says otherwise
        } else if (*answers[i]) {
            withKey.insert(asked[i].id);
        } else {
            definitelyWithout.insert(asked[i].id);
        }
    }
    m_providersWithKey = withKey;

    QSet<QString> stale;
    for (const WhisperModelData& row : rows) {
        auto* remote = dynamic_cast<RemoteTranscriptionEngine*>(engineNamed(row.name));
        if (remote && definitelyWithout.contains(remote->model().provider->id))
            stale.insert(row.name);
    }
    for (const QString& name : std::as_const(stale)) {
        try {
            auto deleting = repository.deleteModel(name);
            co_await std::move(deleting);
        } catch (const std::exception& error) {
            qCWarning(lc()).noquote()
                << "[Remote] could not remove the record of" << name << ":" << describe(error);
        }
        if (!self)
            co_return;
    }
    m_downloaded.clear();
    for (const WhisperModelData& row : rows) {
        if (stale.contains(row.name))
            continue;
        if (row.isDownloaded)
            m_downloaded.insert(row.name);
    }
    for (const WhisperModelData& row : rows) {
        if (!stale.contains(row.name) && row.isSelected) {
            m_selectedModel = row.name;
            break;
        }
    }
    emit changed();
    auto selecting = ensureSelection();
    co_await std::move(selecting);
    if (!self)
        co_return;
    m_loaded = true;
    emit loaded();
}

QCoro::Task<void> WhisperModelsViewModel::ensureSelection()
{
    if (m_selectedModel)
        co_return;
    QStringList candidates;
    for (const QString& name : m_downloaded)
        if (isLocalCandidate(name))
            candidates << name;
    if (candidates.isEmpty())
        co_return;
    std::sort(candidates.begin(), candidates.end());
    const QString choice
        = candidates.contains(kDefaultWhisperModel) ? kDefaultWhisperModel : candidates.first();
    QPointer<WhisperModelsViewModel> self(this);
    try {
        auto selecting = m_deps.repository->selectModel(choice);
        co_await std::move(selecting);
    } catch (const std::exception& error) {
        if (self)
            qCWarning(lc()).noquote()
                << "could not store the automatic choice of" << choice << ":" << describe(error);
        co_return;
    }
    if (!self || m_selectedModel)
        co_return;
    m_selectedModel = choice;
    emit changed();
}

// MARK: - Selection

void WhisperModelsViewModel::select(const QString& name)
{
    if (!m_downloaded.contains(name) || m_selectedModel == name)
        return;
    selectModel(name);
}

QCoro::Task<bool> WhisperModelsViewModel::storeSelection(QString name)
{
    QPointer<WhisperModelsViewModel> self(this);
    try {
        auto selecting = m_deps.repository->selectModel(name);
        co_await std::move(selecting);
    } catch (const std::exception& error) {
        if (self)
            fail(QStringLiteral("Failed to select model: "), describe(error));
        co_return false;
    }
    if (!self)
        co_return false;
    m_selectedModel = name;
    emit changed();
    co_return true;
}

QCoro::Task<void> WhisperModelsViewModel::selectModel(QString name)
{
    QPointer<WhisperModelsViewModel> self(this);
    auto storing = storeSelection(name);
    co_await std::move(storing);
    if (self)
        emit actionFinished(QStringLiteral("select"), name);
}

// MARK: - Downloads

void WhisperModelsViewModel::download(const QString& name)
{
    TranscriptionEngine* engine = engineNamed(name);
    if (auto* remote = dynamic_cast<RemoteTranscriptionEngine*>(engine)) {
        activateRemote(*remote);
        return;
    }
    // A second request while one runs, or for a model on disk, is not a new download.
    if (m_downloading.contains(name) || m_downloaded.contains(name))
        return;
    if (engine)
        downloadEngineModel(engine->modelName(), engine);
    else
        downloadWhisperModel(name);
}

void WhisperModelsViewModel::cancelDownload(const QString& name)
{
    if (auto stop = m_stops.value(name))
        stop->request_stop();
}

void WhisperModelsViewModel::applyProgress(const QString& name, double fraction)
{
    // A report that arrives after its download ended must not bring the entry back.
    if (!m_downloading.contains(name))
        return;
    m_progress[name] = std::clamp(fraction, 0.0, 1.0);
    emit changed();
}

ProgressCallback WhisperModelsViewModel::progressReporter(const QString& name)
{
    std::weak_ptr<bool> alive = m_alive;
    auto lastLogged = std::make_shared<double>(-1.0);
    return [this, alive, name, lastLogged](double fraction) {
        // Engines report from threads of their own: the value is carried to the main thread.
        QTimer::singleShot(0, QCoreApplication::instance(), [this, alive, name, lastLogged, fraction] {
            const auto living = alive.lock();
            if (!living || !*living)
                return;
            if (m_downloading.contains(name) && (fraction >= 1.0 || fraction - *lastLogged >= 0.01)) {
                *lastLogged = fraction;
                qCInfo(lc()).noquote()
                    << QStringLiteral("[Download] %1 %2%").arg(name).arg(int(fraction * 100));
            }
            applyProgress(name, fraction);
        });
    };
}

QCoro::Task<void> WhisperModelsViewModel::downloadWhisperModel(QString name)
{
    QPointer<WhisperModelsViewModel> self(this);
    qCInfo(lc()).noquote() << "[Download] start" << name;
    m_downloading.insert(name);
    m_progress[name] = 0.0;
    m_errorMessage.reset();
    m_showingError = false;
    auto stop = std::make_shared<std::stop_source>();
    m_stops.insert(name, stop);
    emit changed();

    WhisperBackend& whisper = *m_deps.whisper;
    std::optional<QString> failure;
    bool cancelled = false;
    try {
        auto fetching = whisper.downloadModel(
            name, {}, QStringLiteral("main"), stop->get_token(), progressReporter(name));
        const QString folder = co_await std::move(fetching);
        // A model that cannot be opened is no download: the recogniser is made once, then let go.
        WhisperRecognizerConfig config { name, {}, folder, false };
        auto creating = whisper.createRecognizer(config);
        std::shared_ptr<WhisperRecognizer> recognizer = co_await std::move(creating);
        recognizer.reset();
        if (!self)
            co_return;
        qCInfo(lc()).noquote() << "[Download] finished" << name;
        auto sizing = m_deps.sizeLookup(name);
        const ModelSizeInfo size = co_await std::move(sizing);
        if (!self)
            co_return;
        // A size the hub did not tell is left unknown, never stored as 0 MB.
        const std::optional<qint64> megabytes
            = size.hasSize() ? std::optional<qint64>(qint64(size.totalSizeMB)) : std::nullopt;
        auto marking = m_deps.repository->markDownloaded(name, megabytes);
        co_await std::move(marking);
    } catch (const CancellationError&) {
        cancelled = true;
    } catch (const std::exception& error) {
        failure = describe(error);
    }
    if (!self)
        co_return;
    m_stops.remove(name);
    if (cancelled) {
        qCInfo(lc()).noquote() << "[Download] cancelled" << name;
        abandonDownload(name, std::nullopt);
        co_return;
    }
    if (failure) {
        abandonDownload(name, failure);
        co_return;
    }
    auto finishing = finishDownload(name);
    co_await std::move(finishing);
}

void WhisperModelsViewModel::abandonDownload(const QString& name, const std::optional<QString>& failure)
{
    m_downloading.remove(name);
    m_progress.remove(name);
    if (failure) {
        qCCritical(lc()).noquote() << QStringLiteral("[Download] failed %1: %2").arg(name, *failure);
        fail(QStringLiteral("Failed to download model: "), *failure);
    } else {
        emit changed();
    }
    emit actionFinished(QStringLiteral("download"), name);
}

QCoro::Task<void> WhisperModelsViewModel::downloadEngineModel(QString name, TranscriptionEngine* engine)
{
    QPointer<WhisperModelsViewModel> self(this);
    qCInfo(lc()).noquote() << "[Download] start" << name;
    m_downloading.insert(name);
    m_progress[name] = 0.0;
    m_errorMessage.reset();
    m_showingError = false;
    // Gigabytes: stoppable like a Whisper download.
    auto stop = std::make_shared<std::stop_source>();
    m_stops.insert(name, stop);
    emit changed();
    std::optional<QString> failure;
    bool cancelled = false;
    try {
        auto fetching = engine->download(progressReporter(name), stop->get_token());
        co_await std::move(fetching);
        if (!self)
            co_return;
        qCInfo(lc()).noquote() << "[Download] finished" << name;
        auto marking = m_deps.repository->markDownloaded(name, engine->approxSizeMB());
        co_await std::move(marking);
    } catch (const CancellationError&) {
        cancelled = true;
    } catch (const std::exception& error) {
        failure = describe(error);
    }
    if (!self)
        co_return;
    m_stops.remove(name);
    if (cancelled) {
        qCInfo(lc()).noquote() << "[Download] cancelled" << name;
        // A stopped download leaves nothing behind: the files it brought are not a model. Under
        // the models' lock, so that no load reads them meanwhile.
        auto locked = m_deps.lock->withLock([engine]() -> QCoro::Task<void> {
            auto removing = async::runInBackground([engine] { engine->deleteModelFiles(); });
            co_await std::move(removing);
        });
        co_await std::move(locked);
        if (!self)
            co_return;
        abandonDownload(name, std::nullopt);
        co_return;
    }
    if (failure) {
        abandonDownload(name, failure);
        co_return;
    }
    auto finishing = finishDownload(name);
    co_await std::move(finishing);
}

QCoro::Task<void> WhisperModelsViewModel::finishDownload(QString name)
{
    QPointer<WhisperModelsViewModel> self(this);
    m_downloaded.insert(name);
    m_downloading.remove(name);
    m_progress[name] = 1.0;
    emit changed();
    if (!m_selectedModel) {
        // Shown as selected only once the choice is stored; a refusal is reported.
        auto selecting = storeSelection(name);
        co_await std::move(selecting);
    }
    if (self)
        emit actionFinished(QStringLiteral("download"), name);
}

// MARK: - Deletion

void WhisperModelsViewModel::deleteModel(const QString& name)
{
    if (!m_downloaded.contains(name) || m_deleting.contains(name))
        return;
    runDeletion(name);
}

QCoro::Task<void> WhisperModelsViewModel::runDeletion(QString name)
{
    QPointer<WhisperModelsViewModel> self(this);
    m_deleting.insert(name);
    emit changed();
    TranscriptionEngine* engine = engineNamed(name);
    WhisperModelRepositoryType& repository = *m_deps.repository;
    std::optional<QString> failure;
    // Under the models' lock (a running transcription finishes first): the model is let go, its
    // record goes, and only then its files, away from the main thread. A record that cannot be
    // deleted leaves the files where they are, so the list never names a model that is not on disk.
    auto locked = m_deps.lock->withLock([&]() -> QCoro::Task<void> {
        if (engine) {
            auto unloading = engine->unload();
            co_await std::move(unloading);
        }
        try {
            auto deleting = repository.deleteModel(name);
            co_await std::move(deleting);
        } catch (const std::exception& error) {
            failure = describe(error);
            co_return;
        }
        if (engine) {
            auto removing = async::runInBackground([engine] { engine->deleteModelFiles(); });
            co_await std::move(removing);
        } else if (self) {
            // Other downloaded names of the same model share its files; those stay.
            QSet<QString> others = m_downloaded;
            others.remove(name);
            const QString repo = whisperModelRepository(name);
            bool shared = false;
            for (const QString& other : std::as_const(others))
                shared = shared || (!repo.isEmpty() && whisperModelRepository(other) == repo);
            if (!shared) {
                const QString cache = m_deps.whisperCacheDirectory;
                auto removing = async::runInBackground([cache, name] {
                    ModelHubClient::Configuration configuration;
                    configuration.cacheDirectory = cache;
                    const QString repository = whisperModelRepository(name);
                    if (repository.isEmpty())
                        return;
                    const ModelHubClient hub(configuration);
                    const QString folder = hub.localFolder(repository);
                    if (!folder.isEmpty() && QFileInfo::exists(folder) && !QDir(folder).removeRecursively())
                        qCWarning(lc()).noquote()
                            << "could not remove every file of" << name << "in" << folder;
                });
                co_await std::move(removing);
            }
        }
    });
    co_await std::move(locked);
    if (!self)
        co_return;
    m_deleting.remove(name);
    if (failure) {
        fail(QStringLiteral("Failed to delete model: "), *failure);
        emit actionFinished(QStringLiteral("delete"), name);
        co_return;
    }
    m_downloaded.remove(name);
    m_progress.remove(name);
    if (m_selectedModel == name) {
        m_selectedModel.reset();
        emit changed();
        auto selecting = ensureSelection();
        co_await std::move(selecting);
        if (!self)
            co_return;
    }
    emit changed();
    emit actionFinished(QStringLiteral("delete"), name);
}

// MARK: - Cloud keys

void WhisperModelsViewModel::activateRemote(RemoteTranscriptionEngine& engine)
{
    m_remoteError.reset();
    const RemoteTranscriptionProvider* provider = engine.model().provider;
    if (m_providersWithKey.contains(provider->id)) {
        connect(engine, std::nullopt);
    } else {
        m_keyEntryModel = engine.modelName();
        emit changed();
    }
}

void WhisperModelsViewModel::connect(RemoteTranscriptionEngine& engine, std::optional<QString> apiKey)
{
    if (m_downloading.contains(engine.modelName()))
        return;
    runConnection(&engine, std::move(apiKey));
}

void WhisperModelsViewModel::saveKey(const QString& key)
{
    if (!m_keyEntryModel)
        return;
    auto* remote = dynamic_cast<RemoteTranscriptionEngine*>(engineNamed(*m_keyEntryModel));
    if (!remote || key.trimmed().isEmpty())
        return;
    connect(*remote, key);
}

void WhisperModelsViewModel::cancelKeyEntry()
{
    m_keyEntryModel.reset();
    m_remoteError.reset();
    emit changed();
}

QString WhisperModelsViewModel::keyEntryProvider() const
{
    if (!m_keyEntryModel)
        return {};
    auto* remote = dynamic_cast<RemoteTranscriptionEngine*>(engineNamed(*m_keyEntryModel));
    return remote ? remote->model().provider->id : QString();
}

QCoro::Task<void> WhisperModelsViewModel::runConnection(
    RemoteTranscriptionEngine* engine, std::optional<QString> apiKey)
{
    QPointer<WhisperModelsViewModel> self(this);
    const QString name = engine->modelName();
    const RemoteTranscriptionProvider* provider = engine->model().provider;
    m_downloading.insert(name);
    m_remoteError.reset();
    emit changed();
    std::optional<QString> failure;
    try {
        if (apiKey) {
            auto saving = engine->saveAPIKey(*apiKey);
            co_await std::move(saving);
        } else {
            // Reads the stored key (missing: "No <provider> API key...") and asks the provider.
            auto checking = engine->download({});
            co_await std::move(checking);
        }
        if (!self)
            co_return;
        auto marking = m_deps.repository->markDownloaded(name, 0);
        co_await std::move(marking);
    } catch (const std::exception& error) {
        failure = describe(error);
    }
    if (!self)
        co_return;
    if (failure) {
        qCCritical(lc()).noquote() << QStringLiteral("[Remote] connect failed %1: %2").arg(name, *failure);
        m_remoteError = failure;
        if (!apiKey)
            m_keyEntryModel = name;
        m_downloading.remove(name);
        emit changed();
        emit actionFinished(QStringLiteral("connect"), name);
        co_return;
    }
    qCInfo(lc()).noquote() << "[Remote] connected" << name;
    m_providersWithKey.insert(provider->id);
    m_downloaded.insert(name);
    m_keyEntryModel.reset();
    emit changed();
    if (!m_selectedModel) {
        auto selecting = storeSelection(name);
        co_await std::move(selecting);
        if (!self)
            co_return;
    }
    m_downloading.remove(name);
    emit changed();
    emit actionFinished(QStringLiteral("connect"), name);
}

void WhisperModelsViewModel::removeKey(const QString& providerId)
{
    runKeyRemoval(providerId);
}

QCoro::Task<void> WhisperModelsViewModel::runKeyRemoval(QString providerId)
{
    QPointer<WhisperModelsViewModel> self(this);
    const RemoteTranscriptionProvider* provider = nullptr;
    for (const RemoteTranscriptionProvider* p : remoteProviders())
        if (p->id == providerId)
            provider = p;
    if (!provider)
        co_return;
    // The key goes first: when the secret store refuses, nothing else changes and the user is told.
    KeychainServiceType* keychain = m_deps.keychain;
    const QString account = provider->keychainAccount();
    std::optional<QString> failure;
    try {
        auto deleting = async::runInBackground([keychain, account] { keychain->deleteItem(account); });
        co_await std::move(deleting);
    } catch (const std::exception& error) {
        failure = describe(error);
    }
    if (!self)
        co_return;
    if (failure) {
        m_remoteError = tr("The %1 API key could not be removed: %2").arg(provider->displayName, *failure);
        emit changed();
        emit actionFinished(QStringLiteral("removeKey"), providerId);
        co_return;
    }
    for (TranscriptionEngine* engine : m_deps.engines()) {
        auto* remote = dynamic_cast<RemoteTranscriptionEngine*>(engine);
        if (!remote || remote->model().provider->id != providerId)
            continue;
        const QString name = remote->modelName();
        if (!m_downloaded.contains(name))
            continue;
        try {
            auto deleting = m_deps.repository->deleteModel(name);
            co_await std::move(deleting);
        } catch (const std::exception& error) {
            // Without the key the model cannot run; the next start removes the record.
            qCWarning(lc()).noquote()
                << "[Remote] could not remove the record of" << name << ":" << describe(error);
        }
        if (!self)
            co_return;
        m_downloaded.remove(name);
        if (m_selectedModel == name)
            m_selectedModel.reset();
    }
    m_providersWithKey.remove(providerId);
    m_keyEntryModel.reset();
    m_remoteError.reset();
    emit changed();
    auto selecting = ensureSelection();
    co_await std::move(selecting);
    if (self)
        emit actionFinished(QStringLiteral("removeKey"), providerId);
}

// MARK: - Switches, language, voices

void WhisperModelsViewModel::setDiarizeSpeakers(bool on)
{
    if (on == m_diarizeSpeakers)
        return;
    if (!m_deps.defaults->setBool(QString::fromLatin1(kDiarizeSpeakersKey), on)) {
        fail(QString(), tr("The speaker setting could not be saved."));
        emit changed(); // the switch goes back to what is stored
        return;
    }
    m_diarizeSpeakers = on;
    emit changed();
    if (on)
        m_deps.prefetchDiarization();
}

void WhisperModelsViewModel::setRecallSpeakers(bool on)
{
    if (on == m_recallSpeakers)
        return;
    if (!m_deps.defaults->setBool(kRecallSpeakersKey, on)) {
        fail(QString(), tr("The voice recognition setting could not be saved."));
        emit changed();
        return;
    }
    m_recallSpeakers = on;
    emit changed();
}

QString WhisperModelsViewModel::cohereModelName() const
{
    return CohereTranscribeEngine::shared().modelName();
}

QString WhisperModelsViewModel::cohereLanguage() const
{
    return m_deps.defaults->stringValue(QString::fromLatin1(kCohereLanguageKey))
        .value_or(QStringLiteral("en"));
}

void WhisperModelsViewModel::setCohereLanguage(const QString& code)
{
    if (code == cohereLanguage())
        return;
    if (!m_deps.defaults->setString(QString::fromLatin1(kCohereLanguageKey), code))
        fail(QString(), tr("The transcript language could not be saved."));
    emit changed();
}

QVariantList WhisperModelsViewModel::cohereLanguages()
{
    static const char* const table[][2] = { { "en", "English" }, { "es", "Spanish" }, { "de", "German" },
        { "fr", "French" }, { "it", "Italian" }, { "pt", "Portuguese" }, { "nl", "Dutch" },
        { "pl", "Polish" }, { "el", "Greek" }, { "ar", "Arabic" }, { "ja", "Japanese" }, { "zh", "Chinese" },
        { "ko", "Korean" }, { "vi", "Vietnamese" } };
    QVariantList list;
    for (const auto& row : table)
        list << QVariantMap { { QStringLiteral("code"), QString::fromLatin1(row[0]) },
            { QStringLiteral("name"), QString::fromLatin1(row[1]) } };
    return list;
}

QVariantList WhisperModelsViewModel::knownSpeakers() const
{
    QVariantList list;
    for (const KnownSpeaker& speaker : m_deps.voicePrints->speakers()) {
        const int count = int(speaker.prints.size());
        list << QVariantMap { { QStringLiteral("name"), speaker.name },
            { QStringLiteral("samples"),
                QString::number(count)
                    + (count == 1 ? QStringLiteral(" sample") : QStringLiteral(" samples")) } };
    }
    return list;
}

void WhisperModelsViewModel::forgetVoice(const QString& name)
{
    m_voicesError.clear();
    if (!m_deps.voicePrints->forget(name) && m_voicesError.isEmpty())
        m_voicesError = tr("%1's voice could not be forgotten.").arg(name);
    emit voicesChanged();
}

void WhisperModelsViewModel::forgetAllVoices()
{
    m_voicesError.clear();
    if (!m_deps.voicePrints->forgetAll() && m_voicesError.isEmpty())
        m_voicesError = tr("The voices could not be forgotten.");
    emit voicesChanged();
}

void WhisperModelsViewModel::setVoicesError(const QString& text)
{
    m_voicesError = text;
    emit voicesChanged();
}

QString WhisperModelsViewModel::voicesSetAside() const
{
    const auto aside = m_deps.voicePrints->setAsideFile();
    if (!aside || !QFileInfo::exists(*aside))
        return {};
    return tr("An unreadable voice file was kept aside as %1; \u201cForget All\u201d deletes it.")
        .arg(*aside);
}

// MARK: - Errors and plumbing

void WhisperModelsViewModel::fail(const QString& prefix, const QString& description)
{
    m_errorMessage = prefix + description;
    m_showingError = true;
    emit changed();
}

void WhisperModelsViewModel::dismissError()
{
    m_showingError = false;
    m_errorMessage.reset();
    emit changed();
}

void WhisperModelsViewModel::setShowingError(bool on)
{
    if (on == m_showingError)
        return;
    m_showingError = on;
    emit changed();
}

void WhisperModelsViewModel::setErrorMessageText(const QString& text)
{
    m_errorMessage = text.isEmpty() ? std::nullopt : std::optional<QString>(text);
    emit changed();
}

void WhisperModelsViewModel::setKeyEntryModelText(const QString& name)
{
    m_keyEntryModel = name.isEmpty() ? std::nullopt : std::optional<QString>(name);
    emit changed();
}

void WhisperModelsViewModel::setRemoteErrorText(const QString& text)
{
    m_remoteError = text.isEmpty() ? std::nullopt : std::optional<QString>(text);
    emit changed();
}

void WhisperModelsViewModel::copyToClipboard(const QString& text) const
{
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(text);
}

QStringList WhisperModelsViewModel::downloadedModelList() const
{
    return sorted(m_downloaded);
}
QStringList WhisperModelsViewModel::downloadingModelList() const
{
    return sorted(m_downloading);
}
QStringList WhisperModelsViewModel::deletingModelList() const
{
    return sorted(m_deleting);
}
QStringList WhisperModelsViewModel::providersWithKeyList() const
{
    return sorted(m_providersWithKey);
}

QVariantMap WhisperModelsViewModel::downloadProgressMap() const
{
    QVariantMap map;
    for (auto it = m_progress.constBegin(); it != m_progress.constEnd(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

QVariantList WhisperModelsViewModel::remoteProviderList() const
{
    QVariantList list;
    for (const RemoteTranscriptionProvider* provider : remoteProviders())
        list << QVariantMap { { QStringLiteral("id"), provider->id },
            { QStringLiteral("displayName"), provider->displayName },
            { QStringLiteral("keyPlaceholder"), provider->keyPlaceholder },
            { QStringLiteral("keyHelpURL"), provider->keyHelpURL.toString() } };
    return list;
}

} // namespace velquin
