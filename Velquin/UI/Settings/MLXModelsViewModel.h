#pragma once

#include "LLM/MLXModelSpec.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QVariantList>
#include <QVariantMap>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace velquin {

class Defaults;
class LLMServiceType;
class MLXLLMEngine;
class UserPreferencesRepositoryType;

// The "Summary Model" tab's view model: the on-device summary models of the catalogue, which are on
// disk, being downloaded (with progress, and can be stopped) or deleted, which one is selected, and
// the context window of on-device generation. Lives as long as the program. Main thread only.
//
// Selecting a model also makes on-device generation the summary provider; when the model cannot be
// selected the provider goes back to what it was. Every failure lands in `errorMessage`.
class MLXModelsViewModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantList models READ modelRows CONSTANT)
    Q_PROPERTY(QStringList downloadedIDs READ downloadedList NOTIFY changed)
    Q_PROPERTY(QStringList downloadingIDs READ downloadingList NOTIFY changed)
    Q_PROPERTY(QStringList deletingIDs READ deletingList NOTIFY changed)
    Q_PROPERTY(QVariantMap downloadProgress READ progressMap NOTIFY changed)
    Q_PROPERTY(QString selectedID READ selectedText NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorText NOTIFY changed)
    Q_PROPERTY(bool showingError READ showingError NOTIFY changed)
    Q_PROPERTY(int contextOverrideTokens READ contextOverrideValue NOTIFY changed)
    Q_PROPERTY(int effectiveContextTokens READ effectiveContextTokens NOTIFY changed)
    Q_PROPERTY(int automaticContextTokens READ automaticContextTokens CONSTANT)
    Q_PROPERTY(int memoryGB READ memoryGB CONSTANT)
    Q_PROPERTY(QVariantList contextOptions READ contextOptions CONSTANT)
    // The picker's row for the current window (-1 for a stored value outside the list) and its text.
    Q_PROPERTY(int contextOptionIndex READ contextOptionIndex NOTIFY changed)
    Q_PROPERTY(QString contextWindowText READ contextWindowText NOTIFY changed)
    Q_PROPERTY(QString contextCaption READ contextCaption NOTIFY changed)
    Q_PROPERTY(QString overLimitWarning READ overLimitWarning NOTIFY changed)

public:
    struct Dependencies
    {
        LLMServiceType* llmService = nullptr; // required
        UserPreferencesRepositoryType* userPreferencesRepository = nullptr; // required
        MLXLLMEngine* engine = nullptr; // default: MLXLLMEngine::shared()
        Defaults* defaults = nullptr; // default: Defaults::standard()
        std::function<quint64()> physicalMemory; // default: MLXLLMEngine::systemPhysicalMemory
    };

    explicit MLXModelsViewModel(Dependencies dependencies, QObject* parent = nullptr);
    ~MLXModelsViewModel() override;

    const QList<MLXModelSpec>& models() const { return MLXModelSpec::all(); }
    const QSet<QString>& downloadedIDs() const { return m_downloaded; }
    const QSet<QString>& downloadingIDs() const { return m_downloading; }
    const QSet<QString>& deletingIDs() const { return m_deleting; }
    const QHash<QString, double>& downloadProgress() const { return m_progress; }
    std::optional<QString> selectedID() const { return m_selectedID; }
    std::optional<QString> errorMessage() const { return m_errorMessage; }
    bool showingError() const { return m_showingError; }
    std::optional<int> contextOverrideTokens() const { return m_contextOverride; }
    int effectiveContextTokens() const;
    int automaticContextTokens() const;
    int memoryGB() const;
    bool isLoaded() const { return m_loaded; }

    Q_INVOKABLE void select(const QString& id);
    Q_INVOKABLE void download(const QString& id);
    Q_INVOKABLE void cancelDownload(const QString& id);
    Q_INVOKABLE void deleteModel(const QString& id);
    Q_INVOKABLE void dismissError();
    // 0 or less: automatic. Stored at once; the next on-device summary reads it.
    Q_INVOKABLE void setContextOverride(int tokens);
    Q_INVOKABLE bool fits(const QString& id) const;

    QVariantList contextOptions() const;
    int contextOptionIndex() const;
    QString contextWindowText() const;
    QString contextCaption() const;
    QString overLimitWarning() const;

    QCoro::Task<void> refresh();
    QCoro::Task<void> selectModel(QString id);
    QCoro::Task<void> runDownload(QString id);
    QCoro::Task<void> runDeletion(QString id);

signals:
    void changed();
    void loaded();
    // An action ended ("select", "download", "delete"), successfully or not.
    void actionFinished(const QString& kind, const QString& id);

private:
    void fail(const QString& description);
    QVariantList modelRows() const;
    QStringList downloadedList() const;
    QStringList downloadingList() const;
    QStringList deletingList() const;
    QVariantMap progressMap() const;
    QString selectedText() const { return m_selectedID.value_or(QString()); }
    QString errorText() const { return m_errorMessage.value_or(QString()); }
    int contextOverrideValue() const { return m_contextOverride.value_or(0); }
    quint64 physicalMemory() const { return m_deps.physicalMemory(); }

    Dependencies m_deps;
    QSet<QString> m_downloaded;
    QSet<QString> m_downloading;
    QSet<QString> m_deleting;
    QHash<QString, double> m_progress;
    std::optional<QString> m_selectedID;
    std::optional<QString> m_errorMessage;
    bool m_showingError = false;
    std::optional<int> m_contextOverride;
    bool m_loaded = false;
    QHash<QString, std::shared_ptr<std::stop_source>> m_stops;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace velquin
