#include "Inference/Models/WhisperDecoding.h"

#include "Inference/InferenceError.h"
#include "Inference/Models/WhisperKernels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace velquin::inference {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

void suppressRange(std::span<float> logits, long from, long to)
{
    from = std::clamp<long>(from, 0, long(logits.size()));
    to = std::clamp<long>(to, 0, long(logits.size()));
    for (long i = from; i < to; ++i)
        logits[size_t(i)] = kNegInf;
}

// log(sum(exp(x))) over a range, stable for -inf entries.
double logSumExp(std::span<const float> x)
{
    static const WhisperKernels& kernels = WhisperKernels::best();
    return kernels.logSumExp(x.data(), int(x.size()));
}

std::span<const float> row(std::span<const float> rows, size_t index, int vocab)
{
    return rows.subspan(index * size_t(vocab), size_t(vocab));
}

void checkRow(std::span<const float> logits, size_t rows, int vocab)
{
    if (vocab <= 0 || logits.size() != rows * size_t(vocab))
        throw InferenceError(QStringLiteral("The decoder answered %1 scores where %2 were expected")
                                 .arg(logits.size())
                                 .arg(rows * size_t(std::max(vocab, 0))));
}

int sampleToken(std::span<const float> logits, float temperature, int topK, std::mt19937& rng)
{
    if (temperature <= 0.0f)
        return int(std::max_element(logits.begin(), logits.end()) - logits.begin());
    // Top-k at the temperature: the k best tokens, weighted by softmax(logit / T).
    std::vector<int> order(logits.size());
    std::iota(order.begin(), order.end(), 0);
    const size_t k = std::clamp<size_t>(size_t(std::max(topK, 1)), 1, order.size());
    std::partial_sort(order.begin(), order.begin() + long(k), order.end(),
        [&](int a, int b) { return logits[size_t(a)] > logits[size_t(b)]; });
    const float best = logits[size_t(order[0])];
    if (best == kNegInf)
        return order[0];
    std::vector<double> weights(k);
    for (size_t i = 0; i < k; ++i) {
        const float l = logits[size_t(order[i])];
        weights[i] = l == kNegInf ? 0.0 : std::exp(double(l - best) / temperature);
    }
    std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
    return order[pick(rng)];
}

struct Attempt
{
    std::vector<int> tokens;
    std::vector<float> logProbs;
    float endLogProb = 0; // of the end-of-text token, when the window ended with one
    bool reachedCap = false;
};

Attempt sampleWindow(WhisperLogitSource& source, const WhisperSpecialTokens& special,
    const WhisperDecodeOptions& options, const std::vector<int>& prompt, float temperature, std::mt19937& rng,
    float& noSpeechProb)
{
    const int vocab = source.vocabSize();
    const std::span<const float> rows = source.start(prompt);
    checkRow(rows, prompt.size(), vocab);
    // The chance of "no speech" is read where the model predicts what follows start-of-transcript.
    if (special.noSpeech >= 0 && special.noSpeech < vocab) {
        const auto first = row(rows, 0, vocab);
        noSpeechProb = float(std::exp(double(first[size_t(special.noSpeech)]) - logSumExp(first)));
    }
    std::vector<float> logits(rows.end() - vocab, rows.end());

    Attempt attempt;
    for (int step = 0; step < options.sampleLength; ++step) {
        std::span<float> l(logits);
        if (options.suppressBlank && attempt.tokens.empty()) {
            for (int t : options.blankTokens)
                if (t >= 0 && t < vocab)
                    l[size_t(t)] = kNegInf;
            if (special.endOfText >= 0 && special.endOfText < vocab)
                l[size_t(special.endOfText)] = kNegInf;
        }
        for (int t : options.suppressTokens)
            if (t >= 0 && t < vocab)
                l[size_t(t)] = kNegInf;
        // Special tokens other than end-of-text and the timestamps are never text.
        for (int t : { special.startOfTranscript, special.translate, special.transcribe, special.noSpeech })
            if (t >= 0 && t < vocab)
                l[size_t(t)] = kNegInf;
        for (int t : special.languageTokens)
            if (t >= 0 && t < vocab)
                l[size_t(t)] = kNegInf;
        if (!options.withoutTimestamps)
            applyWhisperTimestampRules(l, attempt.tokens, special, options);
        else if (special.timestampBegin >= 0)
            suppressRange(l, special.timestampBegin, vocab);

        const int token = sampleToken(l, temperature, options.topK, rng);
        // Its log-probability alone: one pass over the row, no row of them per token.
        const float logProb = float(double(l[size_t(token)]) - logSumExp(l));
        if (token == special.endOfText) {
            attempt.endLogProb = logProb;
            return attempt;
        }
        attempt.tokens.push_back(token);
        attempt.logProbs.push_back(logProb);
        if (step + 1 == options.sampleLength)
            break;
        const std::span<const float> next = source.next(token);
        checkRow(next, 1, vocab);
        logits.assign(next.begin(), next.end()); // into the buffer it had: nothing allocated
    }
    attempt.reachedCap = true;
    return attempt;
}

} // namespace

QString WhisperSpecialTokens::languageCode(int token) const
{
    for (size_t i = 0; i < languageTokens.size() && i < languageCodes.size(); ++i)
        if (languageTokens[i] == token)
            return languageCodes[i];
    return {};
}

int WhisperSpecialTokens::languageToken(const QString& code) const
{
    for (size_t i = 0; i < languageTokens.size() && i < languageCodes.size(); ++i)
        if (languageCodes[i] == code)
            return languageTokens[i];
    return -1;
}

float whisperCompressionRatio(const QByteArray& utf8)
{
    if (utf8.isEmpty())
        return 0.0f;
    // qCompress is a zlib stream behind a four-byte length of our own.
    const qsizetype compressed = qCompress(utf8, 9).size() - 4;
    return compressed > 0 ? float(utf8.size()) / float(compressed) : 0.0f;
}

void applyWhisperTimestampRules(std::span<float> logits, std::span<const int> sampled,
    const WhisperSpecialTokens& special, const WhisperDecodeOptions& options)
{
    const long vocab = long(logits.size());
    const long tsBegin = special.timestampBegin;
    if (tsBegin < 0 || tsBegin >= vocab)
        return;
    if (special.noTimestamps >= 0 && special.noTimestamps < vocab)
        logits[size_t(special.noTimestamps)] = kNegInf;

    const size_t n = sampled.size();
    const bool lastWasTimestamp = n >= 1 && special.isTimestamp(sampled[n - 1]);
    const bool penultimateWasTimestamp = n < 2 || special.isTimestamp(sampled[n - 2]);
    if (lastWasTimestamp) {
        if (penultimateWasTimestamp) // a pair just closed: text must follow
            suppressRange(logits, tsBegin, vocab);
        else // a segment's text just ended: its closing timestamp, or the end
            suppressRange(logits, 0, special.endOfText);
    }

    // Timestamps never go back, and a segment is never empty of time.
    for (size_t i = n; i-- > 0;) {
        if (special.isTimestamp(sampled[i])) {
            const long last = sampled[i];
            const long minimum = (lastWasTimestamp && !penultimateWasTimestamp) ? last : last + 1;
            suppressRange(logits, tsBegin, minimum);
            break;
        }
    }

    if (n == 0) { // the text opens with a timestamp
        suppressRange(logits, 0, tsBegin);
        if (options.maxInitialTimestamp)
            suppressRange(logits,
                tsBegin + long(std::lround(*options.maxInitialTimestamp / kWhisperSecondsPerTimestamp)) + 1, vocab);
    }

    // No rule keeps timestamps inside a short window's audio: it changes what the model says, and
    // a segment's time past the audio is cut when the window is split into segments.

    // When the timestamps together are more likely than any single text token, take a timestamp.
    // Both sides' log-probabilities take off the same normaliser, so the logits compare as well.
    const double timestampMass = logSumExp(std::span<const float>(logits).subspan(size_t(tsBegin)));
    const float bestText = *std::max_element(logits.begin(), logits.begin() + tsBegin);
    if (timestampMass > double(bestText))
        suppressRange(logits, 0, tsBegin);
}

int detectWhisperLanguage(WhisperLogitSource& source, const WhisperSpecialTokens& special)
{
    if (special.languageTokens.empty())
        throw InferenceError(QStringLiteral("This Whisper model names no languages"));
    const int vocab = source.vocabSize();
    const int sot = special.startOfTranscript;
    const std::span<const float> rows = source.start(std::span<const int>(&sot, 1));
    checkRow(rows, 1, vocab);
    int best = -1;
    float bestScore = kNegInf;
    for (int t : special.languageTokens) {
        if (t < 0 || t >= vocab)
            continue;
        if (best < 0 || rows[size_t(t)] > bestScore) {
            best = t;
            bestScore = rows[size_t(t)];
        }
    }
    if (best < 0)
        throw InferenceError(QStringLiteral("This Whisper model's language tokens lie outside its vocabulary"));
    return best;
}

WhisperDecodeResult decodeWhisperWindow(WhisperLogitSource& source, const WhisperSpecialTokens& special,
    const WhisperDecodeOptions& options, const std::function<QByteArray(std::span<const int>)>& textOf,
    std::mt19937& rng)
{
    if (options.languageToken < 0)
        throw InferenceError(QStringLiteral("No language was chosen for the Whisper decoder"));
    WhisperDecodeResult result;
    result.prompt = { special.startOfTranscript, options.languageToken,
        options.translate ? special.translate : special.transcribe };
    if (options.withoutTimestamps)
        result.prompt.push_back(special.noTimestamps);

    const int tries = 1 + std::max(options.fallbackCount, 0);
    for (int attemptIndex = 0; attemptIndex < tries; ++attemptIndex) {
        const float temperature = options.temperature + options.temperatureIncrement * float(attemptIndex);
        float noSpeech = 0;
        Attempt attempt = sampleWindow(source, special, options, result.prompt, temperature, rng, noSpeech);

        std::vector<int> text;
        for (int t : attempt.tokens)
            if (t < special.endOfText)
                text.push_back(t);
        // The end's own probability counts too; a window cut off at the cap has none.
        const double sum
            = std::accumulate(attempt.logProbs.begin(), attempt.logProbs.end(), double(attempt.endLogProb));
        result.tokens = std::move(attempt.tokens);
        result.tokenLogProbs = std::move(attempt.logProbs);
        result.temperature = temperature;
        result.avgLogProb = float(sum / double(result.tokens.size() + 1));
        result.compressionRatio = whisperCompressionRatio(textOf(text));
        result.noSpeechProb = noSpeech;
        result.reachedLengthCap = attempt.reachedCap;
        result.attempts = attemptIndex + 1;

        const bool improbable = result.avgLogProb < options.logProbThreshold;
        result.isSilence = result.noSpeechProb > options.noSpeechThreshold && improbable;
        if (result.isSilence)
            return result;
        const bool repetitive = result.compressionRatio > options.compressionRatioThreshold;
        const bool badStart
            = !result.tokenLogProbs.empty() && result.tokenLogProbs.front() < options.firstTokenLogProbThreshold;
        if (!repetitive && !improbable && !badStart)
            return result;
    }
    return result; // every temperature failed: the last attempt stands
}

WhisperWindowSegments splitWhisperSegments(std::span<const int> tokens, std::span<const float> logProbs,
    const WhisperSpecialTokens& special, float windowSeconds)
{
    auto timeOf = [&](int token) { return float(token - special.timestampBegin) * kWhisperSecondsPerTimestamp; };
    auto makeSegment = [&](size_t from, size_t to, float start, float end) {
        WhisperTokenSegment s;
        s.start = start;
        s.end = std::max(start, end);
        for (size_t i = from; i < to; ++i) {
            if (tokens[i] < special.endOfText) {
                s.textTokens.push_back(tokens[i]);
                s.textLogProbs.push_back(i < logProbs.size() ? logProbs[i] : 0.0f);
            }
        }
        return s;
    };

    WhisperWindowSegments out;
    const size_t n = tokens.size();
    std::vector<size_t> cuts; // indices i where tokens i-1 and i are both timestamps
    for (size_t i = 1; i < n; ++i)
        if (special.isTimestamp(tokens[i]) && special.isTimestamp(tokens[i - 1]))
            cuts.push_back(i);
    const bool singleTimestampEnding
        = n >= 2 && !special.isTimestamp(tokens[n - 2]) && special.isTimestamp(tokens[n - 1]);
    out.endsOnSingleTimestamp = singleTimestampEnding;

    if (!cuts.empty()) {
        if (singleTimestampEnding)
            cuts.push_back(n);
        size_t from = 0;
        for (size_t cut : cuts) {
            if (cut > from)
                out.segments.push_back(makeSegment(from, cut,
                    special.isTimestamp(tokens[from]) ? timeOf(tokens[from]) : 0.0f,
                    special.isTimestamp(tokens[cut - 1]) ? timeOf(tokens[cut - 1]) : windowSeconds));
            from = cut;
        }
        if (singleTimestampEnding)
            out.consumedSeconds = windowSeconds;
        else
            out.consumedSeconds = std::min(windowSeconds, timeOf(tokens[from - 1]));
        // Text after the last pair that never got its timestamps is decoded again with the rest.
    } else {
        float end = windowSeconds;
        for (size_t i = n; i-- > 0;) {
            if (special.isTimestamp(tokens[i])) {
                if (tokens[i] != special.timestampBegin)
                    end = timeOf(tokens[i]);
                break;
            }
        }
        WhisperTokenSegment s = makeSegment(0, n, 0.0f, std::min(end, windowSeconds));
        if (!s.textTokens.empty())
            out.segments.push_back(std::move(s));
        out.consumedSeconds = windowSeconds;
    }
    // Segments without any text carry nothing; a window that yields no text at all is done with,
    // or the same audio would be decoded again and again.
    std::erase_if(out.segments, [](const WhisperTokenSegment& s) { return s.textTokens.empty(); });
    if (out.segments.empty())
        out.consumedSeconds = windowSeconds;
    return out;
}

} // namespace velquin::inference
