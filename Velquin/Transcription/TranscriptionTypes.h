#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace velquin {

// Fraction of the work done, 0 to 1.
using ProgressCallback = std::function<void(double)>;

// One word of a segment with its place in the audio (seconds from the start of the audio).
struct WordTiming
{
    QString word;
    QList<int> tokens;
    float start = 0;
    float end = 0;
    float probability = 0;

    friend bool operator==(const WordTiming&, const WordTiming&) = default;
};

struct TranscriptionSegment
{
    int id = 0;
    int seek = 0;
    float start = 0;
    float end = 0;
    QString text;
    QList<int> tokens;
    // Per token: token id -> probability.
    QList<QHash<int, float>> tokenLogProbs;
    float temperature = 1.0f;
    float avgLogprob = 0;
    float compressionRatio = 1.0f;
    float noSpeechProb = 0;
    std::optional<QList<WordTiming>> words;

    // A segment of an engine that has no token data: no tokens, one empty probability map,
    // neutral decoding figures.
    static TranscriptionSegment plain(int id, float start, float end, QString text);

    friend bool operator==(const TranscriptionSegment&, const TranscriptionSegment&) = default;
};

// Seconds spent per processing stage. Engines other than the Whisper recogniser set only the
// duration of the input audio.
struct TranscriptionTimings
{
    double inputAudioSeconds = 0;
    double modelLoading = 0;
    double audioLoading = 0;
    double encoding = 0;
    double decoding = 0;
    double fullPipeline = 0;

    friend bool operator==(const TranscriptionTimings&, const TranscriptionTimings&) = default;
};

// The transcript of one processed portion of the audio; every engine builds this same record so
// that the service and the diarizer treat all models alike.
struct TranscriptionResult
{
    QString text;
    QList<TranscriptionSegment> segments;
    QString language; // empty when the engine does not know it
    TranscriptionTimings timings;
    std::optional<float> seekTime;

    friend bool operator==(const TranscriptionResult&, const TranscriptionResult&) = default;
};

// A speaker-labelled segment from a cloud model. Labels compare only between spans of the same
// request (audio block); times are on the recording's timeline.
struct ProviderSpeakerSpan
{
    int request = 0;
    std::optional<QString> label;
    double start = 0;
    double end = 0;
    QString text;

    friend bool operator==(const ProviderSpeakerSpan&, const ProviderSpeakerSpan&) = default;
};

// What an engine's transcription returns: one record per processed portion, in audio order, and
// the provider's speaker spans when the model labels speakers.
struct EngineTranscript
{
    QList<TranscriptionResult> records;
    std::optional<QList<ProviderSpeakerSpan>> speakerSpans;
};

// How a transcription model is described in the settings.
struct ModelInfo
{
    QString displayName;
    QString parameters; // "600M"
    QString vram; // "~1 GB"
    QString relativeSpeed; // "~100x"
    std::optional<QString> note;

    friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

} // namespace velquin
