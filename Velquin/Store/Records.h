#pragma once

#include "Store/Entities.h"
#include "Store/RecordingProcessingState.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

namespace velquin {

// A fresh id for a row that has none: an upper-case UUID with hyphens.
QString newRowId();

enum class LLMProvider { mlx, openRouter };

inline QList<LLMProvider> allLLMProviders() { return { LLMProvider::mlx, LLMProvider::openRouter }; }
QString rawValue(LLMProvider provider); // "mlx", "openrouter"
std::optional<LLMProvider> llmProviderFromRaw(const QString& raw); // exact, case-sensitive

// Value copy of a UserRecording row. Equal when all thirteen fields are equal.
struct RecordingInfo {
    QString id;
    QDateTime startDate;
    std::optional<QDateTime> endDate;
    RecordingProcessingState state = RecordingProcessingState::recording;
    std::optional<QString> errorMessage;
    QUrl recordingURL;
    std::optional<QUrl> microphoneURL;
    bool hasMicrophoneAudio = false;
    std::optional<QString> applicationName;
    std::optional<QString> transcriptionText;
    std::optional<QString> summaryText;
    QDateTime createdAt;
    QDateTime modifiedAt;

    // Reads a row. The repository stores an id for a row that has none before reading it; when it
    // cannot, the record gets a fresh id of its own.
    static RecordingInfo fromRow(const UserRecording& row);

    // A one-line excerpt around the first match of `query` in the transcript, else the summary.
    std::optional<QString> searchSnippet(const QString& query, int radius) const;

    friend bool operator==(const RecordingInfo&, const RecordingInfo&) = default;
};

// Value copy of the single UserPreferences row.
struct UserPreferencesInfo {
    QString id;
    std::optional<QString> selectedLLMModelID;
    LLMProvider selectedProvider = LLMProvider::mlx;
    bool autoSummarizeEnabled = false;
    bool autoDetectMeetings = false;
    bool autoStopRecording = false;
    bool onboarded = false;
    std::optional<QString> summaryPromptTemplate;
    QDateTime createdAt;
    QDateTime modifiedAt;

    static UserPreferencesInfo fromRow(const UserPreferences& row);
};

// Value copy of an LLMModel row.
struct LLMModelInfo {
    QString id;
    QString name;
    QString provider = QStringLiteral("mlx");
    std::optional<qint32> keepAliveMinutes;
    std::optional<double> temperature;
    qint32 maxTokens = 0;

    static LLMModelInfo fromRow(const LLMModel& row);

    friend bool operator==(const LLMModelInfo&, const LLMModelInfo&) = default;
};

size_t qHash(const LLMModelInfo& info, size_t seed = 0);

} // namespace velquin
