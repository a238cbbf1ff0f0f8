#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace velquin {

// The rows of the store's four entities, as plain values. Object attributes (text, dates) are
// optional; numbers and Booleans are plain. A repository reads a row into one of these, lets a
// change edit it, and writes back only the attributes that differ, so two concurrent changes of
// different attributes of one row both survive and the later save wins per attribute.

struct UserRecording {
    std::optional<QString> id;
    std::optional<QDateTime> startDate;
    std::optional<QDateTime> endDate;
    qint16 state = 0;
    std::optional<QString> errorMessage;
    std::optional<QString> recordingURL;  // a file-system path, not a URL string
    std::optional<QString> microphoneURL; // likewise
    bool hasMicrophoneAudio = false;
    std::optional<QString> applicationName;
    std::optional<QString> transcriptionText;
    std::optional<QString> summaryText;
    std::optional<QDateTime> createdAt;
    std::optional<QDateTime> modifiedAt;

    friend bool operator==(const UserRecording&, const UserRecording&) = default;
};

struct UserPreferences {
    std::optional<QString> id;
    std::optional<QString> selectedLLMModelID;
    std::optional<QString> selectedProvider;
    bool autoSummarizeEnabled = false;
    bool autoDetectMeetings = false;
    bool autoStopRecording = false;
    bool onboarded = false;
    std::optional<QString> summaryPromptTemplate;
    std::optional<QDateTime> createdAt;
    std::optional<QDateTime> modifiedAt;

    friend bool operator==(const UserPreferences&, const UserPreferences&) = default;
};

struct LLMModel {
    std::optional<QString> id;
    std::optional<QString> name;
    std::optional<QString> provider;
    qint32 keepAliveMinutes = 0;
    qint32 maxTokens = 0;
    double temperature = 0.0;

    friend bool operator==(const LLMModel&, const LLMModel&) = default;
};

struct WhisperModel {
    std::optional<QString> name;
    std::optional<QString> variant;
    bool isDownloaded = false;
    bool isSelected = false;
    qint64 downloadedAt = 0; // Unix seconds
    qint64 fileSizeInMB = 0;

    friend bool operator==(const WhisperModel&, const WhisperModel&) = default;
};

} // namespace velquin
