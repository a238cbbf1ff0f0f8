#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <stop_token>

namespace velquin {

// What the processing job asks of the summarisation service.
struct SummarizationRequest
{
    struct TranscriptMetadata
    {
        double duration = 0; // seconds
        std::optional<QStringList> participants;
        QDateTime recordingDate;
        std::optional<QString> applicationName;
    };

    struct SummarizationOptions
    {
        enum class SummarizationStyle { concise, detailed, bulletPoints, executive };

        SummarizationStyle style = SummarizationStyle::detailed;
        bool includeActionItems = true;
        bool includeKeyPoints = true;
        std::optional<int> maxLength; // the request's token limit is twice this
        std::optional<QString> customPrompt;

        static QString rawValue(SummarizationStyle style);
        static QList<SummarizationStyle> allStyles();
    };

    QString transcriptText;
    std::optional<TranscriptMetadata> metadata;
    SummarizationOptions options;
    std::optional<QString> additionalInstructions;
    std::stop_token stop; // the caller's cancellation, handed to the language model
};

struct SummarizationResult
{
    struct ActionItem
    {
        enum class Priority { high, medium, low };
        QString description;
        std::optional<QString> assignee;
        Priority priority = Priority::medium;

        static QString rawValue(Priority priority);
        static QList<Priority> allPriorities();
    };

    QString id;
    QString summary; // the reply exactly as it came
    QStringList keyPoints;
    QList<ActionItem> actionItems;
    QDateTime generatedAt;
    QString modelUsed;
    double processingTime = 0; // seconds
};

} // namespace velquin
