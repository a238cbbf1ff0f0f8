#include "UI/Settings/GeneralSettingsViewModel.h"

#include "LLM/LLMService.h"
#include "LLM/LLMServiceType.h"
#include "Platform/Async.h"
#include "Platform/Defaults.h"
#include "Platform/Error.h"
#include "Platform/Log.h"
#include "Platform/NotificationHub.h"
#include "Store/KeychainAPIValidator.h"
#include "Store/KeychainServiceType.h"
#include "Store/UserPreferencesRepositoryType.h"
#include "UI/Common/LaunchAtLogin.h"
#include "UI/Common/WarningManager.h"
#include "UI/Panel/VelquinViewModel.h"

#include <QFuture>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent>

#include <QCoroFuture>

namespace velquin {

namespace {

const QLoggingCategory& lc()
{
    return logCategory("GeneralSettings");
}

} // namespace

GeneralSettingsViewModel::GeneralSettingsViewModel(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_deps(std::move(dependencies))
{
    Q_ASSERT(m_deps.llmService && m_deps.userPreferencesRepository && m_deps.keychainAPIValidator
        && m_deps.keychainService);
    if (!m_deps.defaults)
        m_deps.defaults = &Defaults::standard();
    if (m_deps.warningManager) {
        m_deps.warningManager->subscribeWarnings(this, [this](const QList<WarningItem>& warnings) {
            m_warnings.clear();
            for (const WarningItem& w : warnings)
                m_warnings << QVariantMap { { QStringLiteral("id"), w.id },
                    { QStringLiteral("title"), w.title }, { QStringLiteral("message"), w.message },
                    { QStringLiteral("icon"), w.icon }, { QStringLiteral("severity"), int(w.severity) } };
            emit changed();
        });
    }
    refreshLaunchAtLogin();
    QMetaObject::invokeMethod(
        this, [this] { loadPreferences(); }, Qt::QueuedConnection);
}

QString GeneralSettingsViewModel::keyPrefix()
{
    return KeychainAPIValidator::kOpenRouterKeyPrefix;
}

QString GeneralSettingsViewModel::defaultPrompt() const
{
    return LLMService::defaultSystemPrompt();
}

QCoro::Task<void> GeneralSettingsViewModel::loadPreferences()
{
    QPointer<GeneralSettingsViewModel> self(this);
    try {
        auto fetching = m_deps.userPreferencesRepository->fetchPreferences();
        const UserPreferencesInfo preferences = co_await std::move(fetching);
        if (!self)
            co_return;
        m_selectedProvider = preferences.selectedProvider;
        m_prompt = preferences.summaryPromptTemplate.value_or(LLMService::defaultSystemPrompt());
    } catch (const std::exception& error) {
        if (!self)
            co_return;
        qCWarning(lc()).noquote() << "could not read the preferences:" << describe(error);
        m_selectedProvider = LLMProvider::mlx;
        m_prompt = LLMService::defaultSystemPrompt();
    }
    emit changed();
    auto hinting = refreshKeyHint();
    co_await std::move(hinting);
    if (!self)
        co_return;
    auto loading = loadModels();
    co_await std::move(loading);
    if (!self)
        co_return;
    m_loaded = true;
    emit loaded();
}

QCoro::Task<void> GeneralSettingsViewModel::loadModels()
{
    QPointer<GeneralSettingsViewModel> self(this);
    LLMServiceType& service = *m_deps.llmService;
    m_isLoading = true;
    setError(std::nullopt);
    std::optional<QString> failure;
    try {
        auto listing = service.availableModels();
        const QList<LLMModelInfo> models = co_await std::move(listing);
        if (!self)
            co_return;
        m_availableModels = models;
        auto reading = service.selectedModel();
        const std::optional<LLMModelInfo> selected = co_await std::move(reading);
        if (!self)
            co_return;
        m_selectedModel = selected;
    } catch (const std::exception& error) {
        failure = describe(error);
    }
    if (!self)
        co_return;
    if (failure) {
        setError(failure);
        m_isLoading = false;
        emit changed();
        co_return;
    }
    emit changed();
    if (!m_selectedModel && !m_availableModels.isEmpty()) {
        auto selecting = selectModel(m_availableModels.first());
        co_await std::move(selecting);
        if (!self)
            co_return;
    }
    m_isLoading = false;
    emit changed();
}

void GeneralSettingsViewModel::chooseModel(const QString& id)
{
    for (const LLMModelInfo& model : std::as_const(m_availableModels)) {
        if (model.id == id) {
            selectModel(model);
            return;
        }
    }
}

QCoro::Task<void> GeneralSettingsViewModel::selectModel(LLMModelInfo model)
{
    QPointer<GeneralSettingsViewModel> self(this);
    setError(std::nullopt);
    const std::optional<LLMModelInfo> previous = m_selectedModel;
    m_selectedModel = model;
    emit changed();
    try {
        auto selecting = m_deps.llmService->selectModel(model.id);
        co_await std::move(selecting);
        if (self)
            postPreferencesChanged();
    } catch (const std::exception& error) {
        if (!self)
            co_return;
        // What is stored is still the earlier choice: show that one.
        setError(describe(error));
        m_selectedModel = previous;
        emit changed();
    }
    if (self)
        emit actionFinished(QStringLiteral("model"));
}

void GeneralSettingsViewModel::chooseProvider(const QString& raw)
{
    if (const std::optional<LLMProvider> provider = llmProviderFromRaw(raw))
        selectProvider(*provider);
}

QCoro::Task<void> GeneralSettingsViewModel::selectProvider(LLMProvider provider)
{
    QPointer<GeneralSettingsViewModel> self(this);
    LLMServiceType& service = *m_deps.llmService;
    setError(std::nullopt);
    if (provider == LLMProvider::openRouter) {
        KeychainAPIValidatorType* validator = m_deps.keychainAPIValidator;
        auto validating = async::runInBackground([validator] { return validator->validate(); });
        const APIKeyValidationResult result = co_await std::move(validating);
        if (!self)
            co_return;
        if (result != APIKeyValidationResult::valid) {
            auto hinting = refreshKeyHint();
            co_await std::move(hinting);
            if (!self)
                co_return;
            m_showAPIKeyAlert = true;
            emit changed();
            emit actionFinished(QStringLiteral("provider"));
            co_return;
        }
    }
    std::optional<QString> failure;
    try {
        auto switching = service.setProvider(provider);
        co_await std::move(switching);
        if (!self)
            co_return;
        // Shown once stored.
        m_selectedProvider = provider;
        emit changed();
        postPreferencesChanged();
        auto listing = service.availableModels();
        const QList<LLMModelInfo> models = co_await std::move(listing);
        if (!self)
            co_return;
        m_availableModels = models;
        auto reading = service.selectedModel();
        const std::optional<LLMModelInfo> selected = co_await std::move(reading);
        if (!self)
            co_return;
        const bool listed = selected && std::any_of(models.begin(), models.end(), [&](const LLMModelInfo& m) {
            return m.id == selected->id;
        });
        if (models.isEmpty() || listed) {
            m_selectedModel = selected;
            emit changed();
        } else {
            auto selecting = selectModel(models.first());
            co_await std::move(selecting);
        }
    } catch (const std::exception& error) {
        failure = describe(error);
    }
    if (!self)
        co_return;
    if (failure)
        setError(failure);
    emit changed();
    emit actionFinished(QStringLiteral("provider"));
}

std::optional<QString> GeneralSettingsViewModel::keyFormatProblem(const QString& trimmedKey)
{
    if (trimmedKey.isEmpty())
        return tr("Please enter an API key");
    if (!trimmedKey.startsWith(keyPrefix()))
        return tr("Invalid OpenRouter API key format. Key should start with '%1'").arg(keyPrefix());
    if (trimmedKey.size() <= 10)
        return tr("This key is too short to be an OpenRouter API key.");
    return std::nullopt;
}

void GeneralSettingsViewModel::submitAPIKey(const QString& key)
{
    [](QPointer<GeneralSettingsViewModel> self, QString key) -> QCoro::Task<void> {
        QString error;
        try {
            auto saving = self->saveAPIKey(key);
            co_await std::move(saving);
        } catch (const std::exception& e) {
            error = describe(e);
        }
        if (self)
            emit self->apiKeySaveFinished(error);
    }(this, key);
}

QCoro::Task<void> GeneralSettingsViewModel::saveAPIKey(QString key)
{
    QPointer<GeneralSettingsViewModel> self(this);
    const QString trimmed = key.trimmed();
    if (const std::optional<QString> problem = keyFormatProblem(trimmed))
        throw Error(*problem);
    KeychainServiceType* keychain = m_deps.keychainService;
    auto saving = async::runInBackground(
        [keychain, trimmed] { keychain->save(kOpenRouterKeychainAccount, trimmed); });
    co_await std::move(saving);
    if (!self)
        co_return;
    auto hinting = refreshKeyHint();
    co_await std::move(hinting);
    if (!self)
        co_return;
    m_showAPIKeyAlert = false;
    emit changed();
    auto switching = selectProvider(LLMProvider::openRouter);
    co_await std::move(switching);
    if (!self)
        co_return;
    if (m_selectedProvider != LLMProvider::openRouter) {
        // The key is stored, but summaries did not move to OpenRouter: say so rather than stay quiet.
        setError(tr("The key was saved, but summaries are still made on this computer%1")
                     .arg(m_errorMessage ? QStringLiteral(": ") + *m_errorMessage : QStringLiteral(".")));
        m_showAPIKeyAlert = false;
        emit changed();
    }
}

void GeneralSettingsViewModel::dismissAPIKeyAlert()
{
    m_showAPIKeyAlert = false;
    emit changed();
}

QCoro::Task<void> GeneralSettingsViewModel::refreshKeyHint()
{
    // Only whether a key is stored and its last characters ever reach the screen. The secret store
    // may take a while to answer (or ask for a password): never on the main thread.
    QPointer<GeneralSettingsViewModel> self(this);
    KeychainServiceType* keychain = m_deps.keychainService;
    auto reading = async::runInBackground([keychain] {
        try {
            if (const std::optional<QString> stored = keychain->retrieve(kOpenRouterKeychainAccount)) {
                const QString trimmed = stored->trimmed();
                if (!trimmed.isEmpty())
                    return QStringLiteral("\u2026")
                        + trimmed.right(std::min<qsizetype>(4, trimmed.size() / 3));
            }
        } catch (const std::exception&) {
            // unreadable: counts as none
        }
        return QString();
    });
    const QString hint = co_await std::move(reading);
    if (!self)
        co_return;
    m_keyHint = hint;
    emit changed();
}

void GeneralSettingsViewModel::setPromptTemplate(const QString& text)
{
    if (text == m_prompt && !m_pendingPrompt)
        return;
    m_prompt = text;
    m_pendingPrompt = text;
    emit changed();
    if (!m_writingPrompt)
        writePromptTemplates();
}

void GeneralSettingsViewModel::resetPromptTemplate()
{
    m_prompt.clear(); // so the same text is written again even when it is shown already
    setPromptTemplate(LLMService::defaultSystemPrompt());
}

QCoro::Task<void> GeneralSettingsViewModel::writePromptTemplates()
{
    QPointer<GeneralSettingsViewModel> self(this);
    UserPreferencesRepositoryType& preferences = *m_deps.userPreferencesRepository;
    m_writingPrompt = true;
    // One write at a time; edits made meanwhile are folded into the next, so the last text wins.
    while (self && m_pendingPrompt) {
        const QString text = *m_pendingPrompt;
        m_pendingPrompt.reset();
        try {
            auto writing = preferences.updateSummaryPromptTemplate(
                text.isEmpty() ? std::nullopt : std::optional<QString>(text));
            co_await std::move(writing);
        } catch (const std::exception& error) {
            if (self)
                setError(describe(error));
        }
    }
    if (!self)
        co_return;
    m_writingPrompt = false;
    postPreferencesChanged();
    emit actionFinished(QStringLiteral("prompt"));
}

namespace {
// The autostart entry is written (and synced to disk) here, one change after another in the order
// the user made them, never on the main thread.
QThreadPool& loginItemWriter()
{
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(1);
        return p;
    }();
    return *pool;
}
} // namespace

GeneralSettingsViewModel::~GeneralSettingsViewModel()
{
    loginItemWriter().waitForDone();
}

void GeneralSettingsViewModel::setLaunchAtLogin(bool enabled)
{
    // The switch follows the hand at once; it goes back if the desktop does not take the change.
    const quint64 request = ++m_launchAtLoginRequest;
    m_launchAtLogin = enabled;
    m_launchAtLoginError.clear();
    emit changed();
    struct Outcome
    {
        std::optional<QString> problem;
        bool stored = false;
        bool requiresApproval = false;
    };
    [](QPointer<GeneralSettingsViewModel> self, quint64 request, bool enabled, Defaults* defaults,
        QString program) -> QCoro::Task<void> {
        QFuture<Outcome> applying = QtConcurrent::run(&loginItemWriter(), [=] {
            Outcome outcome;
            outcome.problem = launchAtLogin::applyLaunchAtLoginChoice(enabled, *defaults, program);
            outcome.stored = launchAtLogin::isLaunchAtLoginEnabled(*defaults);
            outcome.requiresApproval = launchAtLogin::status() == launchAtLogin::Status::requiresApproval;
            return outcome;
        });
        const Outcome outcome = co_await std::move(applying);
        // A later change owns the switch now.
        if (!self || request != self->m_launchAtLoginRequest)
            co_return;
        self->m_launchAtLoginError = outcome.problem
            ? tr("Launch at login could not be changed: %1").arg(*outcome.problem)
            : QString();
        // The switch shows what is stored, which after a failure is the earlier choice.
        self->m_launchAtLogin = outcome.stored;
        self->m_requiresApproval = outcome.requiresApproval;
        emit self->changed();
    }(this, request, enabled, m_deps.defaults, m_deps.program);
}

void GeneralSettingsViewModel::refreshLaunchAtLogin()
{
    m_launchAtLogin = launchAtLogin::isLaunchAtLoginEnabled(*m_deps.defaults);
    m_requiresApproval = launchAtLogin::status() == launchAtLogin::Status::requiresApproval;
    emit changed();
}

void GeneralSettingsViewModel::setError(std::optional<QString> text)
{
    m_errorMessage = std::move(text);
    emit changed();
}

void GeneralSettingsViewModel::postPreferencesChanged() const
{
    NotificationHub::instance().post(kPreferencesDidChangeNotification);
}

QVariantList GeneralSettingsViewModel::availableModelList() const
{
    QVariantList list;
    for (const LLMModelInfo& model : m_availableModels)
        list << QVariantMap { { QStringLiteral("id"), model.id }, { QStringLiteral("name"), model.name } };
    return list;
}

} // namespace velquin
