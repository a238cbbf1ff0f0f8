#pragma once

#include "Inference/Models/WhisperDecoding.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace velquin::inference {

// The cheapest monotonic path through a cost matrix [rows][columns] from the first cell to the
// last, moving down, right or diagonally. Answers the path's row and column indices in order.
struct WhisperDtwPath
{
    std::vector<int> rows;
    std::vector<int> columns;
};
WhisperDtwPath whisperDtw(std::span<const float> cost, int rows, int columns);

// Turns the alignment heads' cross-attention into a token-by-frame cost: each head's weights are
// normalised per frame over the tokens, smoothed over time with a median of `medianWidth` frames,
// averaged over the heads, and negated (strong attention is cheap). `heads` holds
// [heads][tokens][frames] weights.
std::vector<float> whisperAlignmentCost(
    std::span<const float> heads, int headCount, int tokens, int frames, int medianWidth = 7);

// A word and the tokens it was built from.
struct WhisperWordPiece
{
    QString text;
    std::vector<int> tokens;
};

// Groups text tokens into words. Byte-level tokens are first joined until they decode to whole
// characters; a piece starting with a space, a punctuation mark or a special token starts a new
// word, other pieces join the word before. Languages written without spaces (Chinese, Japanese,
// Thai, Lao, Burmese, Cantonese) take each whole-character piece as a word.
// `bytesOf` answers a token's bytes; ids at or above `endOfText` are special.
std::vector<WhisperWordPiece> whisperSplitWords(std::span<const int> tokens,
    const std::function<QByteArray(int)>& bytesOf, int endOfText, const QString& language);

struct WhisperTimedWord
{
    QString text;
    std::vector<int> tokens;
    float start = 0; // seconds from the window's start
    float end = 0;
    float probability = 0;
};

// Word times from a DTW path over rows = [no-timestamps, text tokens...] and 20 ms frames: a word
// starts at the frame where the path first reaches its first token and ends where the next word
// starts. `tokenProbabilities` are the text tokens' probabilities.
std::vector<WhisperTimedWord> whisperWordTimes(const std::vector<WhisperWordPiece>& words,
    const WhisperDtwPath& path, std::span<const float> tokenProbabilities);

// Opening marks join the word after them and closing marks the word before (each keeping the times
// of the word it joins); words left empty are removed.
void whisperMergePunctuation(std::vector<WhisperTimedWord>& words);

// A decoded segment of one window, its times in seconds from the recording's start, and the words
// it receives.
struct WhisperWordSegment
{
    float start = 0;
    float end = 0;
    size_t textTokens = 0; // how many of the window's text tokens are this segment's
    std::vector<WhisperTimedWord> words;
};

// Hands a window's timed words (times from the window's start at `offset` seconds, in the order of
// the segments' text tokens) to its segments, and moves each segment's bounds to its words:
// words much longer than the median at sentence ends and after a pause are shortened, punctuation
// joins its word, and a segment's start or end gives way to its first or last word unless that
// word overruns the segment by more than half a second. `lastSpeech` is the end of the speech
// before this window; it becomes the end of this window's last word.
void whisperPlaceWords(
    std::vector<WhisperTimedWord> words, float offset, std::vector<WhisperWordSegment>& segments, float& lastSpeech);

// The sample at which decoding goes on after samples [offset, end) of the recording were decoded
// into `split`, whose segments were placed (times from the recording's start) in `placed`. Text
// that stopped at a timestamp opening a segment never closed is decoded again from that timestamp.
// With timed words (`wordTimestamps`), unless the text ended on a lone timestamp (nothing said
// after it), decoding goes on from the end of the last word instead (of the last segment when no
// word was timed), on the spectrogram's 10 ms grid, wherever that lies past `offset`: the words
// tell better than the timestamps where the speech stopped, and a word cut at the window's edge is
// heard whole next time. A rest shorter than `clipSeconds` is not decoded: the answer is then `end`.
int64_t whisperNextOffset(const WhisperWindowSegments& split, const std::vector<WhisperWordSegment>& placed,
    bool wordTimestamps, int64_t offset, int64_t end, float clipSeconds, int sampleRate);

} // namespace velquin::inference
