#pragma once

#include "LLM/LLMRuntime.h"

#include <QMutex>

#include <atomic>
#include <memory>
#include <string>

namespace velquin {

namespace inference {
    class Decoder;
}

// The on-device runtime over our CPU inference stack: the model folder's tokenizer and chat
// template, its decoder, and the sampler. One model stays loaded (weights mapped, not copied) until
// another is asked for. Loading and generation run on worker threads; the engine awaits them.
//
// Memory: the limit set by the engine bounds what a generation may hold (the weights it reads, the
// key-value cache for its window, scratch): a model and window over it are refused with
// LLMError::insufficientMemory before the cache is allocated or anything is computed. There is no buffer cache to bound;
// clearCache() gives back the key-value cache of the last generation.
class InferenceLLMRuntime : public LLMRuntime
{
public:
    InferenceLLMRuntime();
    ~InferenceLLMRuntime() override;

    bool isSupported() const override { return true; }
    // Uses the model's folder as `downloader` places it; a folder that does not hold a whole model
    // fails with LLMError::modelNotDownloaded (nothing is fetched here).
    QCoro::Task<std::shared_ptr<Model>> loadModel(
        ModelConfiguration configuration, ModelSnapshotDownloader& downloader) override;
    // Stops the generation under way between two tokens (or between two chunks of its prompt); it
    // ends with LLMError::taskCancelled.
    void cancel() override;
    void setMemoryLimit(quint64 bytes) override;
    void setCacheLimit(quint64 bytes) override;
    void clearCache() override;

    // Throws LLMError::insufficientMemory when the decoder with a cache of `cacheTokens` would
    // need more than `limit` bytes (0: no limit); allocates nothing.
    static void checkMemory(const inference::Decoder& decoder, int cacheTokens, quint64 limit);

    // A reply without the reasoning block some models (Qwen3) write before their answer
    // ("<think>...</think>"); a block that never closed is left as it is.
    static std::string withoutReasoning(std::string reply);

    class LoadedModel;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace velquin
