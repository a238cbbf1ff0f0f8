#pragma once

#include "Inference/Models/Parakeet.h"
#include "Inference/SentencePiece.h"

#include <QString>

#include <memory>
#include <span>
#include <stop_token>
#include <vector>

namespace velquin::inference {

// The shape of a Cohere Transcribe checkpoint, from config.json in NeMo's layout: the front end
// and FastConformer encoder ("preprocessor", "encoder"), the transformer decoder
// ("transf_decoder" / "config_dict"), the vocabulary size and the longest clip the model reads.
struct CohereTranscribeConfig
{
    ParakeetConfig encoder;
    int vocabSize = 0;
    int hidden = 0;
    int layers = 0;
    int heads = 0;
    int inner = 0;
    int maxPositions = 0; // prompt and generated tokens together
    double maxClipSeconds = 35.0;

    static CohereTranscribeConfig load(const QString& folder);
};

// Cohere Transcribe: the log-mel front end and FastConformer encoder the Parakeet models use (at
// this model's size), a projection into the decoder's width, and a pre-norm transformer decoder
// (token embedding plus a stored sinusoid table, LayerNorm; per layer causal self-attention,
// cross-attention over the encoder frames and a ReLU feed-forward; a final LayerNorm and the
// output layer) decoded greedily after a prompt that names the language.
//
// Folder: config.json, *.safetensors ("encoder.", "encoder_decoder_proj.", "transf_decoder.",
// "log_softmax." tensors; linear layers as floats or MLX affine codes with the "quantization"
// section saying so) and tokenizer.model.
class CohereTranscribe
{
public:
    static constexpr int kSampleRate = 16000;
    struct Options
    {
        int threads = 0; // 0: one per physical core
        // The encoder's float matrices (its pointwise convolutions) in bfloat16, half their memory;
        // its 8-bit linear layers stay as stored and are turned to floats for each product.
        // bfloat16 turns those once at load as well: faster, but about 1.7 GB more at full size,
        // past the memory the model is announced with.
        ParakeetModel::EncoderWeights encoderWeights = ParakeetModel::EncoderWeights::floatsInBfloat16;
    };

    // Throws InferenceError (or TokenizerError) naming the file and what disagrees.
    static std::unique_ptr<CohereTranscribe> load(const QString& folder, Options options);
    static std::unique_ptr<CohereTranscribe> load(const QString& folder);
    ~CohereTranscribe();

    const CohereTranscribeConfig& config() const;
    const SentencePieceVocabulary& vocabulary() const;
    // The longest stretch of samples one recognition reads.
    int64_t maxSamples() const;
    size_t mappedBytes() const;

    // The decoder prompt for a language code ("en"): its tags, punctuation on, no timestamps.
    // Throws InferenceError when the model has no tag for the language.
    std::vector<int> prompt(const QString& language) const;
    // The encoder's output for 16 kHz samples, [frames][encoder width].
    std::vector<float> encode(std::span<const float> samples);
    // Greedy tokens after the prompt, up to the end of the text (not included), `maxNewTokens`
    // or the decoder's last position. `stepLogits`, when given, receives the logits of every step.
    std::vector<int> generate(std::span<const float> samples, const QString& language, int maxNewTokens,
        std::stop_token stop = {}, std::vector<float>* stepLogits = nullptr);
    // The same after the encoder: `encoded` as encode() gives it.
    std::vector<int> generateFrom(std::span<const float> encoded, const QString& language, int maxNewTokens,
        std::stop_token stop = {}, std::vector<float>* stepLogits = nullptr);
    // generate(), as text.
    QString transcribe(std::span<const float> samples, const QString& language, int maxNewTokens,
        std::stop_token stop = {});

private:
    CohereTranscribe();
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace velquin::inference
