#pragma once

#include "Store/Records.h"

#include <QObject>
#include <QVariantList>

#include <QCoroTask>

#include <optional>

namespace velquin {

class Defaults;
class KeychainAPIValidatorType;
class KeychainServiceType;
class LLMServiceType;
class UserPreferencesRepositoryType;
class WarningManagerType;

// The General tab's view model: the summary provider and model, the OpenRouter key, the custom
// summary prompt, launch at login and the active warnings. Lives as long as the program. Main
// thread only.
//
// The stored OpenRouter key is never read back into the screen: the screen learns only that one is
// stored and its last four characters. A key is checked before it is stored. Prompt edits are
// written one at a time, the newest last, so a slow write never lands after a later one.
class GeneralSettingsViewModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantList availableModels READ availableModelList NOTIFY changed)
    Q_PROPERTY(QString selectedModelID READ selectedModelID NOTIFY changed)
    Q_PROPERTY(QString selectedModelName READ selectedModelName NOTIFY changed)
    Q_PROPERTY(bool hasSelectedModel READ hasSelectedModel NOTIFY changed)
    Q_PROPERTY(QString selectedProvider READ selectedProviderText NOTIFY changed)
    Q_PROPERTY(QString customPromptTemplateValue READ customPromptTemplateValue NOTIFY changed)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorText NOTIFY changed)
    Q_PROPERTY(bool hasModels READ hasModels NOTIFY changed)
    Q_PROPERTY(QVariantList activeWarnings READ activeWarnings NOTIFY changed)
    Q_PROPERTY(bool showAPIKeyAlert READ showAPIKeyAlert NOTIFY changed)
    Q_PROPERTY(bool hasStoredAPIKey READ hasStoredAPIKey NOTIFY changed)
    Q_PROPERTY(QString storedKeyHint READ storedKeyHint NOTIFY changed)
    Q_PROPERTY(QString keyPrefix READ keyPrefix CONSTANT)
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY changed)
    Q_PROPERTY(bool launchAtLoginRequiresApproval READ launchAtLoginRequiresApproval NOTIFY changed)
    Q_PROPERTY(QString launchAtLoginError READ launchAtLoginError NOTIFY changed)

public:
    struct Dependencies
    {
        LLMServiceType* llmService = nullptr; // required
        UserPreferencesRepositoryType* userPreferencesRepository = nullptr; // required
        KeychainAPIValidatorType* keychainAPIValidator = nullptr; // required
        KeychainServiceType* keychainService = nullptr; // required
        WarningManagerType* warningManager = nullptr; // optional
        Defaults* defaults = nullptr; // default: Defaults::standard()
        QString program; // the program launch at login starts (default: this one)
    };

    explicit GeneralSettingsViewModel(Dependencies dependencies, QObject* parent = nullptr);
    // Waits for the launch-at-login changes still being written: the last choice reaches the
    // settings file and the desktop before the program ends.
    ~GeneralSettingsViewModel() override;

    const QList<LLMModelInfo>& availableModels() const { return m_availableModels; }
    std::optional<LLMModelInfo> selectedModel() const { return m_selectedModel; }
    LLMProvider selectedProvider() const { return m_selectedProvider; }
    QString customPromptTemplateValue() const { return m_prompt; }
    bool isLoading() const { return m_isLoading; }
    std::optional<QString> errorMessage() const { return m_errorMessage; }
    bool hasModels() const { return !m_availableModels.isEmpty(); }
    QVariantList activeWarnings() const { return m_warnings; }
    bool showAPIKeyAlert() const { return m_showAPIKeyAlert; }
    bool hasStoredAPIKey() const { return !m_keyHint.isEmpty(); }
    QString storedKeyHint() const { return m_keyHint; }
    static QString keyPrefix();
    bool isLoaded() const { return m_loaded; }

    Q_INVOKABLE void chooseModel(const QString& id);
    Q_INVOKABLE void chooseProvider(const QString& raw);
    // The prompt editor's write: shown at once, stored in order.
    Q_INVOKABLE void setPromptTemplate(const QString& text);
    Q_INVOKABLE void resetPromptTemplate();
    // Checks and stores the typed key; apiKeySaveFinished() tells the alert how it went.
    Q_INVOKABLE void submitAPIKey(const QString& key);
    Q_INVOKABLE void dismissAPIKeyAlert();
    Q_INVOKABLE QString defaultPrompt() const;

    // Launch at login.
    bool launchAtLogin() const { return m_launchAtLogin; }
    bool launchAtLoginRequiresApproval() const { return m_requiresApproval; }
    QString launchAtLoginError() const { return m_launchAtLoginError; }
    Q_INVOKABLE void setLaunchAtLogin(bool enabled);
    Q_INVOKABLE void refreshLaunchAtLogin();

    // The key's form: none when it may be stored, else why not.
    static std::optional<QString> keyFormatProblem(const QString& trimmedKey);

    QCoro::Task<void> loadPreferences();
    QCoro::Task<void> loadModels();
    QCoro::Task<void> selectModel(LLMModelInfo model);
    QCoro::Task<void> selectProvider(LLMProvider provider);
    QCoro::Task<void> saveAPIKey(QString key); // throws KeychainError or Error
    QCoro::Task<void> writePromptTemplates();
    bool isWritingPrompt() const { return m_writingPrompt; }

signals:
    void changed();
    void loaded();
    // Empty error: the key is stored and the alert may close.
    void apiKeySaveFinished(const QString& error);
    // An action ended ("model", "provider", "prompt").
    void actionFinished(const QString& kind);

private:
    void setError(std::optional<QString> text);
    QCoro::Task<void> refreshKeyHint();
    void postPreferencesChanged() const;
    QVariantList availableModelList() const;
    QString selectedModelID() const { return m_selectedModel ? m_selectedModel->id : QString(); }
    QString selectedModelName() const { return m_selectedModel ? m_selectedModel->name : QString(); }
    bool hasSelectedModel() const { return m_selectedModel.has_value(); }
    QString selectedProviderText() const { return rawValue(m_selectedProvider); }
    QString errorText() const { return m_errorMessage.value_or(QString()); }

    Dependencies m_deps;
    QList<LLMModelInfo> m_availableModels;
    std::optional<LLMModelInfo> m_selectedModel;
    LLMProvider m_selectedProvider = LLMProvider::mlx;
    QString m_prompt;
    bool m_isLoading = false;
    std::optional<QString> m_errorMessage;
    QVariantList m_warnings;
    bool m_showAPIKeyAlert = false;
    QString m_keyHint;
    bool m_loaded = false;
    std::optional<QString> m_pendingPrompt;
    bool m_writingPrompt = false;
    bool m_launchAtLogin = true;
    bool m_requiresApproval = false;
    QString m_launchAtLoginError;
    quint64 m_launchAtLoginRequest = 0;
};

} // namespace velquin
