#include "UI/Settings/MLXModelsViewModel.h"

#include "LLM/LLMServiceType.h"
#include "LLM/MLXLLMEngine.h"
#include "Platform/Async.h"
#include "Platform/Defaults.h"
#include "Platform/Error.h"
#include "Platform/Log.h"
#include "Store/UserPreferencesRepositoryType.h"
#include "Transcription/TranscriptionError.h"

#include <QCoreApplication>
#include <QLocale>
#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace velquin {

namespace {

const QLoggingCategory& lc()
{
    return logCategory("MLXModels");
}

QStringList sorted(const QSet<QString>& set)
{
    QStringList list(set.begin(), set.end());
    std::sort(list.begin(), list.end());
    return list;
}

} // namespace

MLXModelsViewModel::MLXModelsViewModel(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_deps(std::move(dependencies))
{
    Q_ASSERT(m_deps.llmService && m_deps.userPreferencesRepository);
    if (!m_deps.engine)
        m_deps.engine = &MLXLLMEngine::shared();
    if (!m_deps.defaults)
        m_deps.defaults = &Defaults::standard();
    if (!m_deps.physicalMemory)
        m_deps.physicalMemory = MLXLLMEngine::systemPhysicalMemory;
    const double stored
        = m_deps.defaults->numberValue(QString::fromLatin1(MLXLLMEngine::kContextWindowKey)).value_or(0);
    if (stored >= 1)
        m_contextOverride = int(stored);
    QMetaObject::invokeMethod(
        this, [this] { refresh(); }, Qt::QueuedConnection);
}

MLXModelsViewModel::~MLXModelsViewModel()
{
    *m_alive = false;
    for (const auto& stop : std::as_const(m_stops))
        stop->request_stop();
}

QCoro::Task<void> MLXModelsViewModel::refresh()
{
    QPointer<MLXModelsViewModel> self(this);
    MLXLLMEngine* engine = m_deps.engine;
    auto listing = async::runInBackground([engine] { return engine->files().downloadedModelIDs(); });
    const QStringList ids = co_await std::move(listing);
    if (!self)
        co_return;
    m_downloaded = QSet<QString>(ids.begin(), ids.end());
    try {
        auto fetching = m_deps.userPreferencesRepository->fetchPreferences();
        const UserPreferencesInfo preferences = co_await std::move(fetching);
        if (!self)
            co_return;
        m_selectedID = preferences.selectedLLMModelID;
    } catch (const std::exception& error) {
        if (!self)
            co_return;
        qCWarning(lc()).noquote() << "could not read the selected summary model:" << describe(error);
        m_selectedID.reset();
    }
    m_loaded = true;
    emit changed();
    emit loaded();
}

// MARK: - Selection

void MLXModelsViewModel::select(const QString& id)
{
    if (!m_downloaded.contains(id) || m_deleting.contains(id))
        return;
    selectModel(id);
}

QCoro::Task<void> MLXModelsViewModel::selectModel(QString id)
{
    QPointer<MLXModelsViewModel> self(this);
    LLMServiceType& service = *m_deps.llmService;
    UserPreferencesRepositoryType& preferences = *m_deps.userPreferencesRepository;
    std::optional<LLMProvider> previous;
    std::optional<QString> failure;
    try {
        auto reading = preferences.fetchPreferences();
        previous = (co_await std::move(reading)).selectedProvider;
        // The list first, so the model is known before anything is switched.
        auto refreshing = service.refreshModels();
        co_await std::move(refreshing);
        auto switching = service.setProvider(LLMProvider::mlx);
        co_await std::move(switching);
        auto selecting = service.selectModel(id);
        co_await std::move(selecting);
    } catch (const std::exception& error) {
        failure = describe(error);
    }
    if (failure && previous && *previous != LLMProvider::mlx) {
        // No valid on-device model: the summaries stay with the provider they had.
        try {
            auto restoring = service.setProvider(*previous);
            co_await std::move(restoring);
        } catch (const std::exception& error) {
            qCCritical(lc()).noquote() << "could not switch the summary provider back:" << describe(error);
        }
    }
    if (!self)
        co_return;
    if (failure) {
        fail(*failure);
    } else {
        m_selectedID = id;
        emit changed();
    }
    emit actionFinished(QStringLiteral("select"), id);
}

// MARK: - Downloads

bool MLXModelsViewModel::fits(const QString& id) const
{
    const std::optional<MLXModelSpec> spec = MLXModelSpec::spec(id);
    return !spec || memoryGB() >= spec->minRAMGB;
}

void MLXModelsViewModel::download(const QString& id)
{
    if (m_downloading.contains(id) || m_downloaded.contains(id))
        return;
    m_downloading.insert(id);
    m_progress[id] = 0.0;
    m_errorMessage.reset();
    m_showingError = false;
    emit changed();
    runDownload(id);
}

void MLXModelsViewModel::cancelDownload(const QString& id)
{
    if (auto stop = m_stops.value(id))
        stop->request_stop();
}

QCoro::Task<void> MLXModelsViewModel::runDownload(QString id)
{
    QPointer<MLXModelsViewModel> self(this);
    auto stop = std::make_shared<std::stop_source>();
    m_stops.insert(id, stop);
    std::weak_ptr<bool> alive = m_alive;
    auto progress = [this, alive, id](double fraction) {
        QTimer::singleShot(0, QCoreApplication::instance(), [this, alive, id, fraction] {
            const auto living = alive.lock();
            // Reports after the download ended would bring a finished entry back.
            if (!living || !*living || !m_downloading.contains(id))
                return;
            m_progress[id] = std::clamp(fraction, 0.0, 1.0);
            emit changed();
        });
    };
    std::optional<QString> failure;
    bool cancelled = false;
    try {
        auto fetching = m_deps.engine->download(id, progress, stop->get_token());
        co_await std::move(fetching);
    } catch (const std::exception& error) {
        cancelled = stop->stop_requested();
        failure = describe(error);
    }
    if (!self)
        co_return;
    m_stops.remove(id);
    m_downloading.remove(id);
    if (failure) {
        m_progress.remove(id);
        if (cancelled) {
            qCInfo(lc()).noquote() << "[Download] cancelled" << id;
            emit changed();
        } else {
            qCCritical(lc()).noquote() << "[Download] failed" << id << ":" << *failure;
            fail(*failure);
        }
        emit actionFinished(QStringLiteral("download"), id);
        co_return;
    }
    m_downloaded.insert(id);
    m_progress[id] = 1.0;
    emit changed();
    try {
        auto refreshing = m_deps.llmService->refreshModels();
        co_await std::move(refreshing);
    } catch (const std::exception& error) {
        qCWarning(lc()).noquote() << "model list not refreshed after the download:" << describe(error);
    }
    if (!self)
        co_return;
    if (!m_selectedID || !m_downloaded.contains(*m_selectedID)) {
        auto selecting = selectModel(id);
        co_await std::move(selecting);
        if (!self)
            co_return;
    }
    emit actionFinished(QStringLiteral("download"), id);
}

// MARK: - Deletion

void MLXModelsViewModel::deleteModel(const QString& id)
{
    if (!m_downloaded.contains(id) || m_deleting.contains(id))
        return;
    m_deleting.insert(id);
    emit changed();
    runDeletion(id);
}

QCoro::Task<void> MLXModelsViewModel::runDeletion(QString id)
{
    QPointer<MLXModelsViewModel> self(this);
    MLXLLMEngine* engine = m_deps.engine;
    std::optional<QString> failure;
    try {
        // Gigabytes of files: never on the main thread.
        auto removing = async::runInBackground([engine, id] { engine->files().deleteModel(id); });
        co_await std::move(removing);
    } catch (const std::exception& error) {
        failure = describe(error);
    }
    if (!self)
        co_return;
    if (failure) {
        m_deleting.remove(id);
        fail(*failure);
        emit actionFinished(QStringLiteral("delete"), id);
        co_return;
    }
    m_downloaded.remove(id);
    m_progress.remove(id);
    if (m_selectedID == id) {
        // The preferences no longer name a model that is gone.
        m_selectedID.reset();
        try {
            auto clearing = m_deps.userPreferencesRepository->updateSelectedLLMModelID(std::nullopt);
            co_await std::move(clearing);
        } catch (const std::exception& error) {
            if (self)
                fail(tr("The model was deleted, but the summary model setting could not be cleared: %1")
                         .arg(describe(error)));
        }
        if (!self)
            co_return;
    }
    emit changed();
    try {
        auto refreshing = m_deps.llmService->refreshModels();
        co_await std::move(refreshing);
    } catch (const std::exception& error) {
        qCWarning(lc()).noquote() << "model list not refreshed after the deletion:" << describe(error);
    }
    if (!self)
        co_return;
    m_deleting.remove(id);
    emit changed();
    emit actionFinished(QStringLiteral("delete"), id);
}

// MARK: - Context window

int MLXModelsViewModel::automaticContextTokens() const
{
    return MLXLLMEngine::installedMemoryGB(physicalMemory()) < 16 ? 16384 : 24576;
}

int MLXModelsViewModel::effectiveContextTokens() const
{
    return m_contextOverride.value_or(automaticContextTokens());
}

int MLXModelsViewModel::memoryGB() const
{
    return int(MLXLLMEngine::installedMemoryGB(physicalMemory()));
}

void MLXModelsViewModel::setContextOverride(int tokens)
{
    const std::optional<int> value = tokens > 0 ? std::optional<int>(tokens) : std::nullopt;
    MLXLLMEngine::setContextWindowOverride(value, *m_deps.defaults);
    // What the engine will read is what the screen shows.
    const double stored
        = m_deps.defaults->numberValue(QString::fromLatin1(MLXLLMEngine::kContextWindowKey)).value_or(0);
    m_contextOverride = stored >= 1 ? std::optional<int>(int(stored)) : std::nullopt;
    if (m_contextOverride != value)
        fail(tr("The context window could not be saved."));
    emit changed();
}

QVariantList MLXModelsViewModel::contextOptions() const
{
    QVariantList options;
    options << QVariantMap { { QStringLiteral("value"), 0 },
        { QStringLiteral("label"),
            tr("Automatic (%1)").arg(MLXLLMEngine::tokenCountText(automaticContextTokens())) } };
    for (int value : { 16384, 24576, 32768, 65536, 131072 })
        options << QVariantMap { { QStringLiteral("value"), value },
            { QStringLiteral("label"), MLXLLMEngine::tokenCountText(value) } };
    return options;
}

int MLXModelsViewModel::contextOptionIndex() const
{
    const QVariantList options = contextOptions();
    for (int i = 0; i < options.size(); ++i) {
        if (options.at(i).toMap().value(QStringLiteral("value")).toInt() == contextOverrideValue())
            return i;
    }
    return -1;
}

QString MLXModelsViewModel::contextWindowText() const
{
    // Automatic whenever no window of the user's is stored, whatever else has loaded yet.
    const int index = contextOptionIndex();
    if (index >= 0)
        return contextOptions().at(index).toMap().value(QStringLiteral("label")).toString();
    return MLXLLMEngine::tokenCountText(effectiveContextTokens());
}

QString MLXModelsViewModel::contextCaption() const
{
    const int reserve = MLXLLMEngine::installedMemoryGB(physicalMemory()) < 16 ? 1536 : 2048;
    const int limit = std::max(effectiveContextTokens() - reserve, 1024);
    return tr(
        "Accepts transcripts up to %1 tokens, roughly %2 of meeting. Longer ones are refused with their "
        "exact token count instead of being cut short.")
        .arg(QLocale().toString(limit), MLXLLMEngine::meetingDurationText(limit));
}

QString MLXModelsViewModel::overLimitWarning() const
{
    if (effectiveContextTokens() <= automaticContextTokens())
        return {};
    return tr(
        "Above the automatic limit for this %1 GB computer. The key-value cache grows with the window, so a "
        "long transcript can push memory past physical RAM and into swap, which stalls the whole machine "
        "while it summarizes. Watch a system monitor the first time you use it.")
        .arg(memoryGB());
}

// MARK: - Plumbing

void MLXModelsViewModel::fail(const QString& description)
{
    m_errorMessage = description;
    m_showingError = true;
    emit changed();
}

void MLXModelsViewModel::dismissError()
{
    m_showingError = false;
    m_errorMessage.reset();
    emit changed();
}

QVariantList MLXModelsViewModel::modelRows() const
{
    QVariantList rows;
    for (const MLXModelSpec& spec : MLXModelSpec::all())
        rows << QVariantMap { { QStringLiteral("id"), spec.id },
            { QStringLiteral("displayName"), spec.displayName },
            { QStringLiteral("approxSizeMB"), spec.approxSizeMB },
            { QStringLiteral("minRAMGB"), spec.minRAMGB }, { QStringLiteral("blurb"), spec.blurb },
            { QStringLiteral("isRecommended"), spec.isRecommended },
            { QStringLiteral("fits"), fits(spec.id) } };
    return rows;
}

QStringList MLXModelsViewModel::downloadedList() const
{
    return sorted(m_downloaded);
}
QStringList MLXModelsViewModel::downloadingList() const
{
    return sorted(m_downloading);
}
QStringList MLXModelsViewModel::deletingList() const
{
    return sorted(m_deleting);
}

QVariantMap MLXModelsViewModel::progressMap() const
{
    QVariantMap map;
    for (auto it = m_progress.constBegin(); it != m_progress.constEnd(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

} // namespace velquin
