#pragma once

#include "Inference/Decoder.h"
#include "Inference/Tokenizer.h"

#include <QString>

#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace velquin::inference {

class ThreadPool;

// What the model wrote for one stretch of speech: "language English<asr_text>The words."
struct Qwen3AsrOutput
{
    QString language; // as the model names it ("English"); empty when it names none
    QString text;

    // Splits the model's text at its "<asr_text>" tag; a text without the tag is taken whole.
    static Qwen3AsrOutput parse(const QString& raw);
    friend bool operator==(const Qwen3AsrOutput&, const Qwen3AsrOutput&) = default;
};

// Qwen3-ASR: an audio encoder over the 128-bin log-mel spectrogram (chunks of 100 frames, each
// through three 3x3 convolutions of stride 2 and a projection, with sinusoidal positions counted
// from each chunk's start; transformer layers whose attention stays inside windows of 8 chunks;
// a final LayerNorm and a two-layer projection into the text model's width) and a Qwen3 decoder
// whose prompt carries the audio features in place of its "<|audio_pad|>" tokens.
//
// Folder: config.json ("thinker_config" with "audio_config" and "text_config", the quantisation
// at its root), *.safetensors in the MLX layout ("audio_tower." and "model." tensors, convolution
// weights [out, kh, kw, in] or [out, in, kh, kw]), and the tokenizer as tokenizer.json or as
// vocab.json + merges.txt + tokenizer_config.json.
class Qwen3Asr
{
public:
    static constexpr int kSampleRate = 16000;
    static constexpr int kMelBins = 128;
    // Shorter speech is completed with silence to this length before it is read.
    static constexpr int kMinimumSamples = kSampleRate / 2;

    // Throws InferenceError (or TokenizerError) naming the file and what disagrees.
    static std::unique_ptr<Qwen3Asr> load(const QString& folder, const DecoderOptions& options = {});
    ~Qwen3Asr();

    // The audio features of 16 kHz samples, [audioTokens(frames)][hiddenSize] for frames = samples / 160.
    std::vector<float> encode(std::span<const float> samples);
    // The features of several stretches of speech at once, [i] as encode(pieces[i]) gives them: the
    // encoder's products run over all of them together. A stop request ends the work early with
    // an empty list.
    std::vector<std::vector<float>> encodeBatch(std::span<const std::span<const float>> pieces, std::stop_token stop = {});
    // The same from a spectrogram [kMelBins][frames].
    std::vector<float> encodeMel(std::span<const float> mel, int frames);
    // Features the encoder gives for a spectrogram of `frames` frames.
    int audioTokens(int frames) const;

    // The chat prompt around `audioTokens` placeholders.
    std::vector<int> prompt(int audioTokens) const;
    // Greedy tokens after the prompt, up to the end of the turn (not included) or `maxNewTokens`.
    std::vector<int> generate(std::span<const float> samples, int maxNewTokens, std::stop_token stop = {});
    // The same after the encoder: `features` as encode() gives them.
    std::vector<int> generateFrom(std::span<const float> features, int maxNewTokens, std::stop_token stop = {});
    // generate(), decoded and parsed.
    Qwen3AsrOutput transcribe(std::span<const float> samples, int maxNewTokens, std::stop_token stop = {});
    // Tokens as generate() gives them, decoded and parsed.
    Qwen3AsrOutput output(std::span<const int> tokens) const;

    // Where the work since the last resetTimings() went, in seconds, and the tokens written.
    struct Timings
    {
        double frontEnd = 0; // the spectrogram
        double encoder = 0; // convolutions, transformer layers and projection
        double prefill = 0; // the prompt with the audio features
        double decode = 0; // one token at a time
        int tokens = 0;
    };
    const Timings& timings() const;
    void resetTimings();

    const velquin::Tokenizer& tokenizer() const;
    // The text model; a generate() after calls through it starts its sequence afresh.
    Decoder& decoder();
    int audioTokenId() const;
    int hiddenSize() const;
    // Bytes of the mapped checkpoint files.
    size_t mappedBytes() const;

private:
    Qwen3Asr();
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace velquin::inference
