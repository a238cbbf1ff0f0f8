#include "LLM/LLMService.h"

#include "LLM/MLXLLMEngine.h"
#include "LLM/MLXProvider.h"
#include "LLM/OpenRouterProvider.h"
#include "LLM/SystemPrompt.h"
#include "Store/KeychainServiceType.h"

#include <QPointer>

namespace velquin {

namespace {

bool sameName(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// A service released while one of its tasks waited has nobody left to answer.
void ensureAlive(const QPointer<LLMService>& self)
{
    if (!self)
        throw LLMError::taskCancelled();
}

// Refreshes queue behind the running one; they are resumed directly (not through a queued
// signal), so none is left suspended when the service goes away.
struct WaitForTurn
{
    std::vector<std::coroutine_handle<>>& waiters;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiting) { waiters.push_back(awaiting); }
    void await_resume() const noexcept { }
};

void resumeRefreshWaiters(std::vector<std::coroutine_handle<>>& waiters)
{
    // Waiters that find the next run already started queue again, into the fresh list.
    std::vector<std::coroutine_handle<>> ready;
    ready.swap(waiters);
    for (std::coroutine_handle<> waiter : ready)
        waiter.resume();
}

} // namespace

std::vector<std::unique_ptr<LLMProviderType>> LLMService::makeDefaultProviders(KeychainServiceType* keychain)
{
    std::vector<std::unique_ptr<LLMProviderType>> providers;
    providers.push_back(std::make_unique<MLXProvider>(MLXLLMEngine::shared()));
    providers.push_back(std::make_unique<OpenRouterProvider>(std::nullopt, keychain));
    return providers;
}

LLMService::LLMService(LLMModelRepositoryType& llmModelRepository,
    UserPreferencesRepositoryType& userPreferencesRepository,
    std::vector<std::unique_ptr<LLMProviderType>> providers, Timing timing, QObject* parent)
    : QObject(parent)
    , m_llmModelRepository(llmModelRepository)
    , m_userPreferencesRepository(userPreferencesRepository)
    , m_timing(timing)
{
    for (auto& provider : providers) {
        provider->setParent(this);
        m_availableProviders.append(provider.release());
    }
    setupProviders();
    startModelRefreshTimer();
}

LLMService::~LLMService()
{
    for (const auto& connection : m_cancellables)
        QObject::disconnect(connection);
    // Refreshes waiting for their turn end now (as cancelled) rather than wait forever.
    m_destroying = true;
    resumeRefreshWaiters(m_refreshWaiters);
}

QString LLMService::providerName(LLMProvider provider)
{
    return provider == LLMProvider::openRouter ? QStringLiteral("OpenRouter") : QStringLiteral("MLX");
}

const QString& LLMService::defaultSystemPrompt()
{
    return SystemPrompt::defaultSystemPrompt();
}

LLMProviderType* LLMService::provider(const QString& named) const
{
    for (LLMProviderType* candidate : m_availableProviders) {
        if (sameName(candidate->name(), named))
            return candidate;
    }
    return nullptr;
}

void LLMService::setupProviders()
{
    [](QPointer<LLMService> self) -> QCoro::Task<void> {
        if (self)
            co_await self->loadCurrentProvider();
    }(QPointer<LLMService>(this));

    for (LLMProviderType* provider : m_availableProviders) {
        auto last = std::make_shared<std::optional<bool>>();
        m_cancellables.append(provider->subscribeAvailability(this, [this, last](bool available) {
            if (*last == available)
                return; // repeated equal values are dropped
            *last = available;
            updateProviderAvailability();
            startDetachedRefresh();
        }));
    }
    updateProviderAvailability();
    QTimer::singleShot(m_timing.initialRefreshDelay, this, [this] { startDetachedRefresh(); });
}

void LLMService::startDetachedRefresh()
{
    // Posted, so that a refresh never runs inside the signal or constructor that asked for it.
    QMetaObject::invokeMethod(
        this,
        [self = QPointer<LLMService>(this)] {
            [](QPointer<LLMService> service) -> QCoro::Task<void> {
                if (!service)
                    co_return;
                try {
                    co_await service->refreshModels();
                } catch (...) {
                    // Refreshes the service starts itself keep the stored list as it was on failure.
                }
            }(self);
        },
        Qt::QueuedConnection);
}

QCoro::Task<void> LLMService::loadCurrentProvider()
{
    QPointer<LLMService> self(this);
    std::optional<UserPreferencesInfo> preferences;
    try {
        preferences = co_await m_userPreferencesRepository.fetchPreferences();
    } catch (...) {
    }
    if (!self)
        co_return;
    m_currentProvider
        = provider(preferences ? providerName(preferences->selectedProvider) : QStringLiteral("MLX"));
}

void LLMService::updateProviderAvailability()
{
    bool available = false;
    for (LLMProviderType* provider : m_availableProviders) {
        if (provider->isAvailable()) {
            available = true;
            break;
        }
    }
    if (available != m_isProviderAvailable) {
        m_isProviderAvailable = available;
        emit isProviderAvailableChanged(available);
    }
}

void LLMService::startModelRefreshTimer()
{
    delete m_modelRefreshTimer;
    m_modelRefreshTimer = new QTimer(this);
    m_modelRefreshTimer->setInterval(m_timing.refreshInterval);
    connect(m_modelRefreshTimer, &QTimer::timeout, this, [this] { startDetachedRefresh(); });
    m_modelRefreshTimer->start();
}

QCoro::Task<void> LLMService::refreshModels()
{
    QPointer<LLMService> self(this);
    const quint64 ticket = ++m_refreshRequested;
    while (m_refreshRunning) {
        co_await WaitForTurn { m_refreshWaiters };
        if (!self || m_destroying)
            throw LLMError::taskCancelled();
        if (m_refreshCovered >= ticket) {
            // A run that started after this request covered it.
            if (m_lastRefreshError)
                std::rethrow_exception(m_lastRefreshError);
            co_return;
        }
    }
    m_refreshRunning = true;
    const quint64 covers = m_refreshRequested;
    std::exception_ptr error;
    try {
        co_await runRefresh();
    } catch (...) {
        error = std::current_exception();
    }
    if (!self || m_destroying)
        throw LLMError::taskCancelled();
    m_refreshRunning = false;
    m_refreshCovered = covers;
    m_lastRefreshError = error;
    resumeRefreshWaiters(m_refreshWaiters);
    if (error)
        std::rethrow_exception(error);
}

QCoro::Task<void> LLMService::runRefresh()
{
    QPointer<LLMService> self(this);
    QList<LLMModelInfo> records;
    const QList<LLMProviderType*> providers = m_availableProviders;
    for (LLMProviderType* provider : providers) {
        const QString key = provider->name().toLower();
        const bool available = co_await provider->checkAvailability();
        ensureAlive(self);
        // The listing is asked for even when the provider says it is unavailable: the cloud
        // provider then refuses at once (and its earlier list stays remembered), while the
        // on-device provider answers with what is downloaded, which is what can run.
        QList<LLMModelRef> models;
        bool listed = false;
        try {
            models = co_await provider->availableModels();
            listed = true;
        } catch (...) {
        }
        ensureAlive(self);
        if (!listed)
            continue;
        QSet<QString> ids;
        for (const LLMModelRef& model : models)
            ids.insert(model->id());
        m_listedModelIds.insert(key, ids);
        if (!available)
            continue;
        for (const LLMModelRef& model : models) {
            LLMModelInfo record;
            record.id = model->id();
            record.name = model->name();
            record.provider = model->provider();
            record.maxTokens = model->contextLength().value_or(8192);
            records.append(record);
        }
    }
    if (!records.isEmpty()) {
        auto pending = m_llmModelRepository.saveModels(records);
        co_await std::move(pending);
    }
}

std::optional<QSet<QString>> LLMService::listedModelIds(const QString& providerName) const
{
    auto it = m_listedModelIds.constFind(providerName.toLower());
    if (it == m_listedModelIds.constEnd())
        return std::nullopt;
    return *it;
}

QCoro::Task<QList<LLMModelInfo>> LLMService::availableModels()
{
    QPointer<LLMService> self(this);
    const QList<LLMModelInfo> all = co_await m_llmModelRepository.fetchAllModels();
    ensureAlive(self);
    const UserPreferencesInfo preferences = co_await m_userPreferencesRepository.fetchPreferences();
    ensureAlive(self);
    const QString name = providerName(preferences.selectedProvider);
    const std::optional<QSet<QString>> listed = listedModelIds(name);
    QList<LLMModelInfo> models;
    for (const LLMModelInfo& model : all) {
        if (!sameName(model.provider, name))
            continue;
        if (listed && !listed->contains(model.id))
            continue; // no longer offered by its provider
        models.append(model);
    }
    co_return models;
}

QCoro::Task<std::optional<LLMModelInfo>> LLMService::selectedModel()
{
    // The repositories outlive the service: after a suspension only they are used, so a lookup
    // still under way when the service goes finishes without touching it.
    LLMModelRepositoryType& models = m_llmModelRepository;
    const UserPreferencesInfo preferences = co_await m_userPreferencesRepository.fetchPreferences();
    if (!preferences.selectedLLMModelID)
        co_return std::nullopt;
    auto pending2 = models.fetchModel(*preferences.selectedLLMModelID);
    co_return co_await std::move(pending2);
}

QCoro::Task<void> LLMService::selectModel(QString id)
{
    UserPreferencesRepositoryType& preferences = m_userPreferencesRepository;
    auto pending3 = m_llmModelRepository.fetchModel(id);
    const std::optional<LLMModelInfo> model = co_await std::move(pending3);
    if (!model)
        throw LLMError::modelNotFound(id);
    auto pending4 = preferences.updateSelectedLLMModelID(id);
    co_await std::move(pending4);
}

QCoro::Task<bool> LLMService::isReadyToSummarize()
{
    QPointer<LLMService> self(this);
    try {
        const UserPreferencesInfo preferences = co_await m_userPreferencesRepository.fetchPreferences();
        if (!self)
            co_return false;
        const QString name = providerName(preferences.selectedProvider);
        LLMProviderType* selected = provider(name);
        if (!selected || !selected->isAvailable())
            co_return false;
        const std::optional<LLMModelInfo> model = co_await selectedModel();
        co_return model.has_value() && sameName(model->provider, name);
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<LLMError> LLMService::notReadyError()
{
    // An on-device model whose files are gone is named, so the user knows what to download.
    std::optional<QString> selectedID;
    LLMProvider selectedProvider = LLMProvider::mlx;
    try {
        auto fetching = m_userPreferencesRepository.fetchPreferences();
        const UserPreferencesInfo preferences = co_await std::move(fetching);
        selectedID = preferences.selectedLLMModelID;
        selectedProvider = preferences.selectedProvider;
    } catch (...) {
        co_return LLMError::providerNotAvailable();
    }
    if (selectedProvider != LLMProvider::mlx) {
        LLMProviderType* cloud = provider(providerName(selectedProvider));
        if (cloud && !cloud->isAvailable())
            co_return LLMError::cloudProviderUnreachable(providerName(selectedProvider));
        co_return LLMError::providerNotAvailable();
    }
    if (!selectedID)
        co_return LLMError::providerNotAvailable();
    const std::optional<MLXModelSpec> spec = MLXModelSpec::spec(*selectedID);
    auto* onDevice = dynamic_cast<MLXProvider*>(provider(providerName(LLMProvider::mlx)));
    if (!spec || !onDevice || onDevice->engine().files().isDownloaded(spec->id))
        co_return LLMError::providerNotAvailable();
    co_return LLMError::modelNotDownloaded(spec->displayName);
}

QCoro::Task<void> LLMService::setProvider(LLMProvider value)
{
    QPointer<LLMService> self(this);
    auto pending5 = m_userPreferencesRepository.updateSelectedProvider(value);
    co_await std::move(pending5);
    ensureAlive(self);
    m_currentProvider = provider(providerName(value));
}

QCoro::Task<QString> LLMService::generateSummary(
    QString transcript, std::optional<QString> additionalInstructions, std::optional<LLMOptions> options)
{
    QPointer<LLMService> self(this);
    const UserPreferencesInfo preferences = co_await m_userPreferencesRepository.fetchPreferences();
    ensureAlive(self);
    const QString name = providerName(preferences.selectedProvider);
    QPointer<LLMProviderType> selected = provider(name);
    if (selected && !selected->isAvailable() && preferences.selectedProvider != LLMProvider::mlx)
        throw LLMError::cloudProviderUnreachable(name);
    if (!selected || !selected->isAvailable())
        throw LLMError::providerNotAvailable();

    const std::optional<LLMModelInfo> model = co_await selectedModel();
    ensureAlive(self);
    if (!model || !sameName(model->provider, name))
        throw LLMError::configurationError(
            QStringLiteral("No ") + name + QStringLiteral(" model is selected."));

    LLMOptions effective;
    if (options) {
        effective = *options;
    } else {
        effective = LLMOptions {};
        effective.temperature = model->temperature.value_or(0.3);
        effective.maxTokens = model->maxTokens;
        effective.keepAliveMinutes = model->keepAliveMinutes;
    }

    QList<LLMMessage> messages {
        { LLMMessage::Role::system,
            SystemPrompt::compose(preferences.summaryPromptTemplate, additionalInstructions) },
        { LLMMessage::Role::user, std::move(transcript) },
    };
    if (!selected)
        throw LLMError::providerNotAvailable();
    auto pending6 = selected->generate(model->name, std::move(messages), effective);
    co_return co_await std::move(pending6);
}

} // namespace velquin
