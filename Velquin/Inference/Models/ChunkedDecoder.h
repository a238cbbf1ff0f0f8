#pragma once

#include "Inference/Decoder.h"
#include "Inference/Ops.h"
#include "Inference/Quantized.h"
#include "Inference/Safetensors.h"
#include "Inference/ThreadPool.h"

#include <initializer_list>
#include <memory>
#include <type_traits>
#include <vector>

namespace velquin::inference {

class ModelConfig;

// What every decoder over a mapped checkpoint shares: its weights, kernels and thread pool, prompts
// read in chunks with progress and cancellation between them, token ids checked, the key-value
// caches and their memory, the activations of one chunk, and the steps every layer loop is made
// of. A model loads its tensors, says what caches its layers write (cacheShapes) and supplies its
// forward pass over one chunk as a loop over layers calling these steps.
class ChunkedDecoder : public Decoder
{
public:
    // Prompt tokens per forward pass: enough rows for the matrix products to run at full speed,
    // few enough for the activations to stay small.
    static constexpr int kChunk = 256;

    std::span<const float> prefill(std::span<const int> tokens, const Progress& progress) override;
    std::span<const float> prefillEmbedded(std::span<const int> tokens, int placeholder,
        std::span<const float> embeddings, const Progress& progress) override;
    std::span<const float> decode(int token) override;
    int hiddenSize() const override { return m_hidden; }
    int vocabularySize() const override { return m_vocab; }
    int contextLength() const override { return m_context; }

    void setCacheCapacity(int tokens) override;
    // The first cache a model names holds the sequence's capacity and length.
    int cacheCapacity() const override { return m_caches.front()->capacity(); }
    int position() const override { return m_caches.front()->length(); }
    void reset() override;
    void trim(int length) override;

    DecoderMemory memory() const override;
    DecoderMemory memoryFor(int tokens) const override;

    // For benchmarks: a sequence `length` positions long whose positions after the current ones
    // repeat the last one's keys and values (see KVCache::repeatLastTo).
    void repeatLastTo(int length);

protected:
    ChunkedDecoder(const QString& folder, const DecoderOptions& options);

    // One key-value cache: `layers` layers of keys and values of one shape.
    struct CacheShape
    {
        int layers = 0, kvHeads = 0, headDim = 0, capacity = 0;
        int keep = KVCache::kKeep;
        int window = 0;
        KVPrecision precision = KVPrecision::int8;
    };
    // The caches for a capacity (already within the context length), the sequence's first.
    virtual std::vector<CacheShape> cacheShapes(int capacity) const = 0;
    // One pass over `tokens` (at most kChunk): their keys and values stored into the caches
    // (committed by the caller), the logits of the last token into m_logits when `wantLogits`.
    virtual void forward(std::span<const int> tokens, bool wantLogits) = 0;
    // Buffers of the model's own beyond those below.
    virtual size_t modelScratchBytes() const { return 0; }

    // The settings every decoder reads: hidden_size, num_hidden_layers, num_attention_heads,
    // vocab_size, max_position_embeddings, rms_norm_eps; attention biases are refused.
    void readCommonSettings(const ModelConfig& config, const QString& modelType);
    // A weight matrix of the checkpoint (see Linear::load). `everyToken`: read whole for every
    // token, as opposed to a table read a row per token; it counts in memory().weightsRead.
    Linear loadLinear(const QuantizationConfig& quantization, const QString& path, int rows, int cols,
        bool everyToken = true);
    // A small float vector of the checkpoint (a norm's weights), checked against its expected size.
    std::vector<float> floatVector(const QString& name, int size) const;
    // Sizes the activations of one chunk and the kernels' buffers for query rows of `qWidth`,
    // key/value rows of `kvWidth`, MLPs of `mlpWidth` and matrices of at most `widestCols` columns;
    // `stages` chunks of keys and values ([kvHeads, headDim] each, rounded as `stagePrecision`) wait
    // for the caches at once.
    void allocateActivations(int qWidth, int kvWidth, int mlpWidth, int widestCols,
        std::vector<std::pair<int, int>> stages, KVPrecision stagePrecision = KVPrecision::int8);

    // The steps of a layer loop, on `count` rows of the activations.
    // x = table rows of the tokens, times `scale`.
    void embed(const Linear& table, std::span<const int> tokens, float scale);
    // y = W x for `count` rows of x.
    void apply(const Linear& w, const float* x, int count, float* y);
    // The same for one row, with `beside()` run meanwhile as one more task of the pool's pass.
    template <typename Beside> void applyBeside(const Linear& w, const float* x, float* y, Beside&& beside)
    {
        Linear::matvecs(m_kernels, m_pool, x, { { &w, y } }, m_prepared.data(),
            { [](void* context) { (*static_cast<std::remove_reference_t<Beside>*>(context))(); }, &beside });
    }
    // Several products of the same rows (the q, k and v projections; gate and up): one pass of the
    // pool per matrix for a prompt, one pass for all of them when decoding.
    void project(const float* x, int count, std::initializer_list<Linear::Product> products);
    // gate = activation(gate x) * (up x) for `count` rows into m_a.gate (m_a.up holds up x): for
    // one token the two products and the activation in one pass of the pool.
    enum class Gate { silu, geluTanh };
    void gatedProject(const float* x, int count, const Linear& gate, const Linear& up, Gate activation);
    // rmsNorm of `rows` vectors of `width` floats (weight may be null: no scale).
    void norm(const float* x, const float* weight, int width, int rows, float* out);
    // x += y over the first n floats.
    void addInto(std::vector<float>& x, const std::vector<float>& y, size_t n);
    // The rotary embedding of `count` rows of `heads` vectors, the first at position `first`.
    void rotate(const Rope& rope, float* rows, int heads, int first, int count);
    // A chunk's keys and values rounded into `chunk` as the cache holds them.
    void stage(KVRows& chunk, const float* keys, const float* values, int count);
    // body(r0, r1) over slices of [0, rows) across the pool: the steps of a prompt that work on
    // each row alone (so the result does not depend on the pool's size). `rowFloats` sizes the
    // work: a small step runs on the calling thread.
    template <typename Body> void inRows(int rows, size_t rowFloats, Body&& body)
    {
        constexpr size_t kSmall = 16384;
        if (rows <= 1 || size_t(rows) * rowFloats < kSmall || m_pool.size() == 1) {
            body(0, rows);
            return;
        }
        const int slices = std::min(rows, m_pool.size() * 4);
        m_pool.parallelFor(slices, [&](int s, int) {
            body(int(int64_t(rows) * s / slices), int(int64_t(rows) * (s + 1) / slices));
        });
    }
    // The chunk's attention over one layer of `cache`, its queries in m_a.q and its keys and
    // values rounded into `chunk`; output into m_a.attn.
    void attend(const KVCache& cache, int layer, const KVRows& chunk, int count, float scale);
    // m_logits = head(norm(x of the last row)).
    void outputLogits(const Linear& head, const std::vector<float>& finalNorm, int count);

    KVCache& cache(size_t i) { return *m_caches[i]; }

    // Activations of one chunk, [kChunk][width] each.
    struct Activations
    {
        std::vector<float> x, h, q, k, v, attn, gate, up;
    };

    SafetensorsSet m_weights;
    const KernelSet& m_kernels;
    ThreadPool m_pool;
    int m_hidden = 0, m_layerCount = 0, m_heads = 0, m_vocab = 0, m_context = 0;
    float m_eps = 1e-6f;
    Activations m_a;
    std::vector<KVRows> m_staged; // keys and values of the chunk, rounded, before they are stored
    std::vector<float> m_logits;

private:
    void checkTokens(std::span<const int> tokens) const;
    int capacityFor(int tokens) const;
    size_t fixedScratchBytes() const;
    static size_t attentionScratchFloats(int workers, const std::vector<CacheShape>& shapes, int heads);
    // The widest attention any of the caches asks for.
    struct ScratchShape
    {
        int positions = 0, group = 1, headDim = 1;
    };
    static ScratchShape scratchShape(const std::vector<CacheShape>& shapes, int heads);

    size_t m_weightsRead = 0;
    // Rows that stand in for placeholder tokens during prefillEmbedded; `next` counts those used.
    struct Replacement
    {
        int placeholder = -1;
        std::span<const float> rows;
        size_t next = 0;
    } m_replacement;
    std::vector<float> m_prepared, m_panel;
    std::vector<size_t> m_replacedRows; // per token of a chunk: its replacement row, or SIZE_MAX
    std::vector<std::unique_ptr<KVCache>> m_caches;
    std::unique_ptr<AttentionScratch> m_attentionScratch;
};

} // namespace velquin::inference
