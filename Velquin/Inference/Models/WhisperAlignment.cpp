#include "Inference/Models/WhisperAlignment.h"

#include "Inference/InferenceError.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velquin::inference {

namespace {

constexpr float kFramesPerSecond = 50.0f; // encoder frames: 20 ms each

// Complete UTF-8 text: every lead byte has all its continuation bytes.
bool isCompleteUtf8(const QByteArray& bytes)
{
    int i = 0;
    const int n = int(bytes.size());
    while (i < n) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        int length = 1;
        if (c >= 0xF0)
            length = 4;
        else if (c >= 0xE0)
            length = 3;
        else if (c >= 0xC0)
            length = 2;
        if (i + length > n)
            return false;
        i += length;
    }
    return true;
}

bool isPunctuation(const QString& text)
{
    if (text.isEmpty())
        return false;
    for (QChar c : text)
        if (!c.isPunct() && !c.isSymbol())
            return false;
    return true;
}

} // namespace

WhisperDtwPath whisperDtw(std::span<const float> cost, int rows, int columns)
{
    if (rows <= 0 || columns <= 0 || cost.size() != size_t(rows) * size_t(columns))
        throw InferenceError(QStringLiteral("Word timing received a %1 by %2 matrix of %3 values")
                                 .arg(rows)
                                 .arg(columns)
                                 .arg(cost.size()));
    const size_t w = size_t(columns) + 1;
    constexpr float inf = std::numeric_limits<float>::infinity();
    std::vector<float> total((size_t(rows) + 1) * w, inf);
    std::vector<unsigned char> trace((size_t(rows) + 1) * w, 0);
    total[0] = 0;
    for (size_t j = 1; j <= size_t(columns); ++j) {
        for (size_t i = 1; i <= size_t(rows); ++i) {
            const float diagonal = total[(i - 1) * w + j - 1];
            const float up = total[(i - 1) * w + j];
            const float left = total[i * w + j - 1];
            float best;
            unsigned char step;
            // The cheapest predecessor; on a tie the diagonal, then the step down.
            if (diagonal <= up && diagonal <= left) {
                best = diagonal;
                step = 0;
            } else if (up <= left) {
                best = up;
                step = 1;
            } else {
                best = left;
                step = 2;
            }
            total[i * w + j] = cost[(i - 1) * size_t(columns) + (j - 1)] + best;
            trace[i * w + j] = step;
        }
    }
    for (size_t j = 0; j < w; ++j)
        trace[j] = 2;
    for (size_t i = 0; i <= size_t(rows); ++i)
        trace[i * w] = 1;

    WhisperDtwPath path;
    size_t i = size_t(rows), j = size_t(columns);
    while (i > 0 || j > 0) {
        path.rows.push_back(int(i) - 1);
        path.columns.push_back(int(j) - 1);
        switch (trace[i * w + j]) {
        case 0:
            --i;
            --j;
            break;
        case 1:
            --i;
            break;
        default:
            --j;
            break;
        }
    }
    // The walk ends at the virtual corner (-1, -1) only through a diagonal step into (0, 0).
    while (!path.rows.empty() && (path.rows.back() < 0 || path.columns.back() < 0)) {
        path.rows.pop_back();
        path.columns.pop_back();
    }
    std::reverse(path.rows.begin(), path.rows.end());
    std::reverse(path.columns.begin(), path.columns.end());
    return path;
}

std::vector<float> whisperAlignmentCost(
    std::span<const float> heads, int headCount, int tokens, int frames, int medianWidth)
{
    if (headCount <= 0 || tokens <= 0 || frames <= 0
        || heads.size() != size_t(headCount) * size_t(tokens) * size_t(frames))
        throw InferenceError(QStringLiteral("Word timing received attention of the wrong size"));
    const size_t plane = size_t(tokens) * size_t(frames);
    std::vector<float> sum(plane, 0.0f);
    std::vector<float> normal(plane);
    std::vector<float> window;
    const int half = std::max(medianWidth, 1) / 2;
    for (int h = 0; h < headCount; ++h) {
        const float* w = heads.data() + size_t(h) * plane;
        // Standardise each frame's column over the tokens.
        for (int f = 0; f < frames; ++f) {
            double mean = 0, square = 0;
            for (int t = 0; t < tokens; ++t)
                mean += w[size_t(t) * frames + f];
            mean /= tokens;
            for (int t = 0; t < tokens; ++t) {
                const double d = w[size_t(t) * frames + f] - mean;
                square += d * d;
            }
            const double deviation = std::sqrt(square / tokens);
            for (int t = 0; t < tokens; ++t)
                normal[size_t(t) * frames + f]
                    = deviation > 0 ? float((w[size_t(t) * frames + f] - mean) / deviation) : 0.0f;
        }
        // Median over time, the row reflected at its ends.
        for (int t = 0; t < tokens; ++t) {
            const float* r = normal.data() + size_t(t) * frames;
            for (int f = 0; f < frames; ++f) {
                window.clear();
                for (int k = -half; k <= half; ++k) {
                    int at = f + k;
                    if (frames > 1) {
                        while (at < 0 || at >= frames)
                            at = at < 0 ? -at : 2 * (frames - 1) - at;
                    } else {
                        at = 0;
                    }
                    window.push_back(r[at]);
                }
                std::nth_element(window.begin(), window.begin() + long(window.size() / 2), window.end());
                sum[size_t(t) * frames + f] += window[window.size() / 2];
            }
        }
    }
    for (float& v : sum)
        v = -v / float(headCount);
    return sum;
}

std::vector<WhisperWordPiece> whisperSplitWords(std::span<const int> tokens,
    const std::function<QByteArray(int)>& bytesOf, int endOfText, const QString& language)
{
    // Whole-character pieces first.
    std::vector<WhisperWordPiece> pieces;
    QByteArray pending;
    std::vector<int> pendingTokens;
    for (int token : tokens) {
        pendingTokens.push_back(token);
        pending += token >= endOfText ? QByteArray() : bytesOf(token);
        if (token >= endOfText || isCompleteUtf8(pending)) {
            pieces.push_back({ QString::fromUtf8(pending), pendingTokens });
            pending.clear();
            pendingTokens.clear();
        }
    }
    if (!pendingTokens.empty()) // a broken character at the very end stays with its tokens
        pieces.push_back({ QString::fromUtf8(pending), pendingTokens });

    static const QStringList unspaced
        = { QStringLiteral("zh"), QStringLiteral("ja"), QStringLiteral("th"), QStringLiteral("lo"),
              QStringLiteral("my"), QStringLiteral("yue") };
    if (unspaced.contains(language))
        return pieces;

    std::vector<WhisperWordPiece> words;
    for (WhisperWordPiece& piece : pieces) {
        const bool special = piece.tokens.front() >= endOfText;
        const bool withSpace = piece.text.startsWith(QLatin1Char(' '));
        const bool punctuation = isPunctuation(piece.text.trimmed());
        if (special || withSpace || punctuation || words.empty()) {
            words.push_back(std::move(piece));
        } else {
            words.back().text += piece.text;
            words.back().tokens.insert(words.back().tokens.end(), piece.tokens.begin(), piece.tokens.end());
        }
    }
    return words;
}

std::vector<WhisperTimedWord> whisperWordTimes(const std::vector<WhisperWordPiece>& words,
    const WhisperDtwPath& path, std::span<const float> tokenProbabilities)
{
    // The time at which the path first reaches each row.
    int rowCount = 0;
    for (int r : path.rows)
        rowCount = std::max(rowCount, r + 1);
    std::vector<float> reach(size_t(rowCount), 0.0f);
    for (size_t k = 0; k < path.rows.size(); ++k)
        if (k == 0 || path.rows[k] != path.rows[k - 1])
            reach[size_t(path.rows[k])] = float(path.columns[k]) / kFramesPerSecond;

    std::vector<WhisperTimedWord> out;
    size_t boundary = 0;
    for (const WhisperWordPiece& word : words) {
        const size_t next = boundary + word.tokens.size();
        if (next >= size_t(rowCount))
            throw InferenceError(QStringLiteral("Word timing has fewer attention rows than tokens"));
        WhisperTimedWord timed;
        timed.text = word.text;
        timed.tokens = word.tokens;
        timed.start = reach[boundary];
        timed.end = reach[next];
        double probability = 0;
        for (size_t i = boundary; i < next; ++i)
            probability += i < tokenProbabilities.size() ? tokenProbabilities[i] : 0.0f;
        timed.probability = word.tokens.empty() ? 0.0f : float(probability / double(word.tokens.size()));
        out.push_back(std::move(timed));
        boundary = next;
    }
    return out;
}

void whisperMergePunctuation(std::vector<WhisperTimedWord>& words)
{
    static const QString prepended = QStringLiteral("\"'“¿([{-");
    static const QString appended = QStringLiteral("\"'.。,，!！?？:：”)]}、");
    if (words.size() >= 2) {
        // Opening marks, walking back so a run of them joins the same word.
        long j = long(words.size()) - 1;
        for (long i = long(words.size()) - 2; i >= 0; --i) {
            WhisperTimedWord& previous = words[size_t(i)];
            WhisperTimedWord& following = words[size_t(j)];
            const QString mark = previous.text.trimmed();
            if (previous.text.startsWith(QLatin1Char(' ')) && mark.size() == 1 && prepended.contains(mark)) {
                following.text = previous.text + following.text;
                following.tokens.insert(following.tokens.begin(), previous.tokens.begin(), previous.tokens.end());
                previous.text.clear();
                previous.tokens.clear();
            } else {
                j = i;
            }
        }
        // Closing marks, walking forward.
        size_t i = 0;
        for (size_t k = 1; k < words.size(); ++k) {
            WhisperTimedWord& previous = words[i];
            WhisperTimedWord& following = words[k];
            if (!previous.text.endsWith(QLatin1Char(' ')) && following.text.size() == 1
                && appended.contains(following.text)) {
                previous.text += following.text;
                previous.tokens.insert(previous.tokens.end(), following.tokens.begin(), following.tokens.end());
                following.text.clear();
                following.tokens.clear();
            } else {
                i = k;
            }
        }
    }
    std::erase_if(words, [](const WhisperTimedWord& w) { return w.text.isEmpty(); });
}

void whisperPlaceWords(
    std::vector<WhisperTimedWord> words, float offset, std::vector<WhisperWordSegment>& segments, float& lastSpeech)
{
    // The typical word's length (words of no length left out), at most 0.7 s.
    std::vector<float> lengths;
    for (const WhisperTimedWord& w : words)
        if (w.end - w.start != 0.0f)
            lengths.push_back(w.end - w.start);
    float median = 0;
    if (!lengths.empty()) {
        std::sort(lengths.begin(), lengths.end());
        const size_t m = lengths.size() / 2;
        median = lengths.size() % 2 ? lengths[m] : (lengths[m - 1] + lengths[m]) / 2;
    }
    median = std::min(0.7f, median);
    const float longest = 2 * median;

    // A sentence's closing mark, or the word after it, takes at most twice the typical length.
    if (!lengths.empty()) {
        static const QString sentenceEnds = QStringLiteral(".。!！?？");
        auto isSentenceEnd = [](const QString& text) { return text.isEmpty() || sentenceEnds.contains(text); };
        for (size_t i = 1; i < words.size(); ++i) {
            WhisperTimedWord& w = words[i];
            if (w.end - w.start <= longest)
                continue;
            if (isSentenceEnd(w.text))
                w.end = w.start + longest;
            else if (isSentenceEnd(words[i - 1].text))
                w.start = w.end - longest;
        }
    }
    whisperMergePunctuation(words);

    auto hundredths = [](float seconds) { return std::round(seconds * 100.0f) / 100.0f; };
    size_t next = 0;
    for (WhisperWordSegment& segment : segments) {
        segment.words.clear();
        size_t tokens = 0;
        while (next < words.size() && tokens < segment.textTokens) {
            WhisperTimedWord w = words[next++];
            tokens += w.tokens.size();
            w.start = hundredths(offset + w.start);
            w.end = hundredths(offset + w.end);
            segment.words.push_back(std::move(w));
        }
        if (segment.words.empty())
            continue;
        WhisperTimedWord& first = segment.words.front();
        WhisperTimedWord& last = segment.words.back();
        // After a pause, the first words take at most twice the typical length each.
        if (first.end - lastSpeech > 4 * median
            && (first.end - first.start > longest
                || (segment.words.size() > 1 && segment.words[1].end - first.start > 2 * longest))) {
            if (segment.words.size() > 1 && segment.words[1].end - segment.words[1].start > longest) {
                const float boundary = std::max(segment.words[1].end / 2, segment.words[1].end - longest);
                first.end = segment.words[1].start = boundary;
            }
            first.start = std::max(0.0f, first.end - longest);
        }
        // The segment's own start holds where its first word begins more than half a second
        // before it; otherwise the segment starts with its first word. Likewise at the end.
        if (segment.start < first.end && segment.start - 0.5f > first.start)
            first.start = std::max(0.0f, std::min(first.end - median, segment.start));
        else
            segment.start = first.start;
        if (segment.end > last.start && segment.end + 0.5f < last.end)
            last.end = std::max(last.start + median, segment.end);
        else
            segment.end = last.end;
        lastSpeech = segment.end;
    }
    for (auto s = segments.rbegin(); s != segments.rend(); ++s)
        if (!s->words.empty()) {
            lastSpeech = s->words.back().end;
            break;
        }
}

int64_t whisperNextOffset(const WhisperWindowSegments& split, const std::vector<WhisperWordSegment>& placed,
    bool wordTimestamps, int64_t offset, int64_t end, float clipSeconds, int sampleRate)
{
    int64_t next = offset + std::llround(double(split.consumedSeconds) * sampleRate);
    if (wordTimestamps && !split.endsOnSingleTimestamp && !placed.empty()) {
        float last = placed.back().end;
        for (auto s = placed.rbegin(); s != placed.rend(); ++s) {
            if (!s->words.empty()) {
                last = s->words.back().end;
                break;
            }
        }
        const int64_t grid = std::max(1, sampleRate / 100);
        const int64_t at = std::llround(double(last) * 100.0) * grid;
        if (at > offset)
            next = at;
    }
    next = std::max(next, offset + 1);
    if (next >= end || double(end - next) < double(clipSeconds) * sampleRate)
        return end;
    return next;
}

} // namespace velquin::inference
