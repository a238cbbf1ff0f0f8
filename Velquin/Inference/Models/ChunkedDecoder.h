#pragma once

#include "Inference/Decoder.h"
#include "Inference/Quantized.h"
#include "Inference/Safetensors.h"
#include "Inference/ThreadPool.h"

#include <vector>

namespace velquin::inference {

// What every decoder over a mapped checkpoint shares: its weights, kernels and thread pool, prompts
// read in chunks with progress and cancellation between them, token ids checked, and a weight
// matrix applied to one row or many. A model supplies its forward pass over one chunk.
class ChunkedDecoder : public Decoder
{
public:
    // Prompt tokens per forward pass: enough rows for the matrix products to run at full speed,
    // few enough for the activations to stay small.
    static constexpr int kChunk = 256;

    std::span<const float> prefill(std::span<const int> tokens, const Progress& progress) override;
    std::span<const float> decode(int token) override;
    int vocabularySize() const override { return m_vocab; }

protected:
    ChunkedDecoder(const QString& folder, const DecoderOptions& options);

    // One pass over `tokens` (at most kChunk), appending them to the cache; the logits of the last
    // token into m_logits when `wantLogits`.
    virtual void forward(std::span<const int> tokens, bool wantLogits) = 0;

    // y = W x for `count` rows of x, through m_prepared (one row) or m_panel (several).
    void apply(const Linear& w, const float* x, int count, float* y);
    // A small float vector of the checkpoint (a norm's weights), checked against its expected size.
    std::vector<float> floatVector(const QString& name, int size) const;
    // Sizes m_prepared, m_panel and m_logits for matrices of at most `widestCols` columns.
    void allocateBuffers(int widestCols);
    size_t bufferBytes() const;

    SafetensorsSet m_weights;
    const KernelSet& m_kernels;
    ThreadPool m_pool;
    int m_vocab = 0;
    std::vector<float> m_prepared, m_panel, m_logits;

private:
    void checkTokens(std::span<const int> tokens) const;
};

} // namespace velquin::inference
