#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace velquin::inference {

// The special token ids of a Whisper vocabulary (from its tokenizer and generation configuration).
struct WhisperSpecialTokens
{
    int endOfText = -1;
    int startOfTranscript = -1;
    int translate = -1;
    int transcribe = -1;
    int noTimestamps = -1;
    int noSpeech = -1;
    int timestampBegin = -1; // <|0.00|>; every later id is a further 0.02 s
    std::vector<int> languageTokens; // in vocabulary order
    std::vector<QString> languageCodes; // "en", "de", ... for each of languageTokens

    bool isTimestamp(int token) const { return token >= timestampBegin; }
    // The code of a language token, empty when the id is none.
    QString languageCode(int token) const;
    // The token of a language code, -1 when the vocabulary has none.
    int languageToken(const QString& code) const;
};

constexpr float kWhisperSecondsPerTimestamp = 0.02f;

// Something that answers next-token scores for one window of audio: the model's decoder with the
// window's encoder output, or a scripted table in tests.
class WhisperLogitSource
{
public:
    virtual ~WhisperLogitSource() = default;
    virtual int vocabSize() const = 0;
    // Begins a new sequence with `prompt`; answers the scores after each prompt token, row-major
    // [prompt.size()][vocabSize], valid until the next call (a decoded token copies nothing).
    virtual std::span<const float> start(std::span<const int> prompt) = 0;
    // Appends one token; answers the scores after it, valid until the next call.
    virtual std::span<const float> next(int token) = 0;
};

struct WhisperDecodeOptions
{
    bool translate = false;
    int languageToken = -1; // required; see detectWhisperLanguage
    bool withoutTimestamps = false;
    int sampleLength = 224;
    int topK = 5;
    bool suppressBlank = false;
    std::vector<int> blankTokens; // the tokens of " " (suppressed with end-of-text at the start)
    std::vector<int> suppressTokens;
    std::optional<float> maxInitialTimestamp;
    float temperature = 0.0f;
    float temperatureIncrement = 0.2f;
    int fallbackCount = 5;
    float compressionRatioThreshold = 2.4f;
    float logProbThreshold = -1.0f;
    float firstTokenLogProbThreshold = -1.5f;
    float noSpeechThreshold = 0.6f;
};

// One decoded window.
struct WhisperDecodeResult
{
    std::vector<int> prompt; // start of transcript, language, task (and no-timestamps)
    std::vector<int> tokens; // what was sampled, up to but without end-of-text
    std::vector<float> tokenLogProbs; // per sampled token
    float temperature = 0;
    float avgLogProb = 0;
    float compressionRatio = 0;
    float noSpeechProb = 0;
    bool reachedLengthCap = false; // ended at sampleLength tokens, not at end-of-text
    bool isSilence = false; // judged to hold no speech: the window yields no text
    int attempts = 0; // 1 + the fallbacks taken
};

// Length of the UTF-8 text over its zlib-compressed length: repetitive text compresses well.
float whisperCompressionRatio(const QByteArray& utf8);

// Masks `logits` (one row, vocabulary wide) by the rules of the decoder: no-timestamps is never
// sampled, timestamps come in pairs and never go back, the first token is a timestamp, nothing
// after the window's audio end, and timestamps are forced when together they outweigh any text
// token. `sampled` is what was sampled so far in this window.
void applyWhisperTimestampRules(std::span<float> logits, std::span<const int> sampled,
    const WhisperSpecialTokens& special, const WhisperDecodeOptions& options);

// The language token the model finds most likely after the start-of-transcript token alone.
int detectWhisperLanguage(WhisperLogitSource& source, const WhisperSpecialTokens& special);

// Decodes one window: temperature 0 first, then higher temperatures (top-k sampling) while the
// result looks repetitive, improbable, or starts improbably, unless it is judged to be silence.
// `textOf` turns text tokens into UTF-8 for the compression ratio.
WhisperDecodeResult decodeWhisperWindow(WhisperLogitSource& source, const WhisperSpecialTokens& special,
    const WhisperDecodeOptions& options, const std::function<QByteArray(std::span<const int>)>& textOf,
    std::mt19937& rng);

// One stretch of a window's tokens between timestamps.
struct WhisperTokenSegment
{
    float start = 0; // seconds from the window's start
    float end = 0;
    std::vector<int> textTokens; // without timestamps or special tokens
    std::vector<float> textLogProbs;
};

struct WhisperWindowSegments
{
    std::vector<WhisperTokenSegment> segments;
    // Seconds of the window the segments account for; less than the window when the text stopped
    // at a timestamp that opened a segment never closed (the rest is decoded again).
    float consumedSeconds = 0;
    // The text ended on a lone timestamp: nothing is said after it in this window.
    bool endsOnSingleTimestamp = false;
};

// Splits sampled tokens at consecutive timestamp pairs into segments.
WhisperWindowSegments splitWhisperSegments(std::span<const int> tokens, std::span<const float> logProbs,
    const WhisperSpecialTokens& special, float windowSeconds);

} // namespace velquin::inference
