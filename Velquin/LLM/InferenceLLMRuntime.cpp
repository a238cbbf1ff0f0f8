#include "LLM/InferenceLLMRuntime.h"

#include "Inference/Decoder.h"
#include "Inference/Sampler.h"
#include "Inference/Tokenizer.h"
#include "LLM/MLXModelFiles.h"
#include "LLM/MLXModelSpec.h"
#include "Platform/Async.h"
#include "Platform/Log.h"
#include "Store/LLMError.h"

#include <QFile>

#include <algorithm>
#include <limits>
#include <vector>

namespace velquin {

namespace {

const QLoggingCategory& runtimeLog()
{
    return logCategory("InferenceLLMRuntime");
}

// The key-value cache a loaded model keeps between generations: room for a short prompt only, so
// an idle model holds little beyond its mapped weights.
constexpr int kIdleCacheTokens = 256;
// Recent tokens the repetition penalty looks at.
constexpr int kRepetitionWindow = 64;

std::filesystem::path nativePath(const QString& path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

} // namespace

// What a loaded model shares with the runtime: the cancel requests and the memory limit.
struct GenerationControls
{
    // Counts cancel() calls: a reply is cancelled once the count moves past the value it saw when it
    // was asked for, so a cancel reaches every reply asked for before it and none asked for later.
    std::atomic<quint64> cancels { 0 };
    std::atomic<quint64> memoryLimit { 0 }; // 0: none set
};

struct InferenceLLMRuntime::State
{
    std::shared_ptr<GenerationControls> controls = std::make_shared<GenerationControls>();
    QMutex mutex; // guards the two below
    QString loadedRepository;
    std::shared_ptr<LoadedModel> loaded;
};

class InferenceLLMRuntime::LoadedModel : public LLMRuntime::Model
{
public:
    LoadedModel(Tokenizer tokenizer, std::unique_ptr<inference::Decoder> decoder,
        std::shared_ptr<GenerationControls> controls)
        : m_tokenizer(std::move(tokenizer))
        , m_decoder(std::move(decoder))
        , m_controls(std::move(controls))
    {
    }

    QList<int> applyChatTemplate(const QList<ChatMessage>& messages) override
    {
        return toList(promptTokens(messages));
    }

    QList<int> encode(const QString& text) override { return toList(m_tokenizer.encode(text.toStdString())); }

    QCoro::Task<QString> respond(
        std::optional<QString> instructions, QString prompt, GenerateParameters parameters) override
    {
        QList<ChatMessage> messages;
        if (instructions)
            messages.append({ QStringLiteral("system"), *instructions });
        messages.append({ QStringLiteral("user"), prompt });
        const quint64 cancelsSeen = m_controls->cancels.load();
        // The model outlives the work even when the engine lets go of it meanwhile.
        std::shared_ptr<LoadedModel> self = shared();
        auto generating = async::runInBackground([self, messages, parameters, cancelsSeen] {
            return self->generate(messages, parameters, cancelsSeen);
        });
        const std::string reply = co_await std::move(generating);
        co_return QString::fromStdString(reply);
    }

    // Called from the main thread: never waits for a generation under way, whose own end is
    // followed by another clearCache().
    void shrinkCache()
    {
        if (!m_decoding.tryLock())
            return;
        m_decoder->setCacheCapacity(kIdleCacheTokens);
        m_decoding.unlock();
    }

    void setShared(std::weak_ptr<LoadedModel> self) { m_self = std::move(self); }

private:
    std::shared_ptr<LoadedModel> shared() const { return m_self.lock(); }

    static QList<int> toList(const std::vector<int32_t>& ids) { return QList<int>(ids.begin(), ids.end()); }

    // The prompt's tokens. Message texts (a transcript, the user's instructions) are outside input:
    // a control token's text in them ("<|im_end|>") stays plain text and never becomes the token
    // itself. The template is rendered with a marker in place of each text, and the pieces between
    // markers (the template's own) are read with their control tokens, the texts without.
    std::vector<int32_t> promptTokens(const QList<ChatMessage>& messages) const
    {
        std::vector<ChatTemplate::Message> chat;
        std::vector<std::string> markers;
        chat.reserve(size_t(messages.size()));
        for (int i = 0; i < messages.size(); ++i) {
            markers.push_back("\x01\x02velquin-text-" + std::to_string(i) + "\x02\x01");
            chat.push_back({ messages[i].role.toStdString(), markers.back() });
        }
        const std::string rendered = m_tokenizer.applyChatTemplate(chat, true);

        std::vector<int32_t> ids;
        size_t at = 0;
        for (int i = 0; i < messages.size(); ++i) {
            const size_t found = rendered.find(markers[size_t(i)], at);
            // A template that drops, repeats or reorders a text: render the texts in place instead.
            if (found == std::string::npos
                || rendered.find(markers[size_t(i)], found + 1) != std::string::npos)
                return plainPromptTokens(messages);
            append(ids, m_tokenizer.encode(std::string_view(rendered).substr(at, found - at)));
            Tokenizer::EncodeOptions text;
            text.parseSpecialTokens = false;
            append(ids, m_tokenizer.encode(messages[i].content.toStdString(), text));
            at = found + markers[size_t(i)].size();
        }
        append(ids, m_tokenizer.encode(std::string_view(rendered).substr(at)));
        return ids;
    }

    std::vector<int32_t> plainPromptTokens(const QList<ChatMessage>& messages) const
    {
        std::vector<ChatTemplate::Message> chat;
        chat.reserve(size_t(messages.size()));
        for (const ChatMessage& message : messages)
            chat.push_back({ message.role.toStdString(), message.content.toStdString() });
        return m_tokenizer.encode(m_tokenizer.applyChatTemplate(chat, true));
    }

    static void append(std::vector<int32_t>& ids, const std::vector<int32_t>& more)
    {
        ids.insert(ids.end(), more.begin(), more.end());
    }

    // One reply, on a worker thread; generations of one model run one at a time.
    std::string generate(
        const QList<ChatMessage>& messages, const GenerateParameters& parameters, quint64 cancelsSeen)
    {
        const GenerationControls& controls = *m_controls;
        const std::stop_token& stopToken = parameters.stop;
        const auto isCancelled = [&controls, &stopToken, cancelsSeen] {
            return stopToken.stop_requested() || controls.cancels.load() != cancelsSeen;
        };
        if (isCancelled())
            throw LLMError::taskCancelled();
        QMutexLocker lock(&m_decoding);
        if (isCancelled()) // while an earlier reply held the model
            throw LLMError::taskCancelled();
        const std::vector<int32_t> prompt = promptTokens(messages);
        if (prompt.empty())
            throw LLMError::invalidPrompt();

        // The cache for the window is allocated only once it is known to fit.
        const int cacheTokens = parameters.maxKVSize > 0 ? parameters.maxKVSize : kIdleCacheTokens;
        checkMemory(*m_decoder, cacheTokens, m_controls->memoryLimit);
        m_decoder->setCacheCapacity(cacheTokens);

        std::span<const float> logits;
        try {
            logits = m_decoder->prefill(prompt, [&isCancelled](int, int) { return !isCancelled(); });
        } catch (const inference::DecodeCancelled&) {
            m_decoder->reset();
            throw LLMError::taskCancelled();
        }

        SamplingParameters sampling;
        sampling.temperature = std::max(0.0, parameters.temperature);
        sampling.topP = parameters.topP.value_or(1.0);
        sampling.repetitionPenalty = parameters.repetitionPenalty.value_or(1.0);
        sampling.repetitionContextSize = kRepetitionWindow;
        Sampler sampler(sampling);
        sampler.remember(prompt);
        const StopCondition stop { m_tokenizer.endOfTurnTokenIds(), parameters.maxTokens };
        StreamingDecoder text(m_tokenizer);

        // Rows of the model's output past the tokenizer's vocabulary have no text: never pick them.
        const size_t usable = size_t(std::min<int32_t>(m_tokenizer.vocabularySize(), int32_t(logits.size())));
        std::vector<float> scores;
        std::string reply;
        for (int generated = 1;; ++generated) {
            scores.assign(logits.begin(), logits.begin() + std::ptrdiff_t(usable));
            const int32_t token = sampler.sample(scores);
            const StopReason reason = stop.check(token, generated, isCancelled());
            if (reason == StopReason::Cancelled) {
                m_decoder->reset();
                throw LLMError::taskCancelled();
            }
            if (reason == StopReason::EndOfTurn)
                break;
            reply += text.push(token);
            if (reason == StopReason::MaxTokens)
                break;
            logits = m_decoder->decode(token);
        }
        reply += text.finish();
        m_decoder->reset();
        return withoutReasoning(std::move(reply));
    }

    Tokenizer m_tokenizer;
    std::unique_ptr<inference::Decoder> m_decoder;
    std::shared_ptr<GenerationControls> m_controls;
    std::weak_ptr<LoadedModel> m_self;
    QMutex m_decoding;
};

InferenceLLMRuntime::InferenceLLMRuntime()
    : m_state(std::make_shared<State>())
{
}

InferenceLLMRuntime::~InferenceLLMRuntime() = default;

QCoro::Task<std::shared_ptr<LLMRuntime::Model>> InferenceLLMRuntime::loadModel(
    ModelConfiguration configuration, ModelSnapshotDownloader& downloader)
{
    std::shared_ptr<State> state = m_state;
    {
        QMutexLocker lock(&state->mutex);
        if (state->loaded && state->loadedRepository == configuration.repositoryId)
            co_return state->loaded;
    }
    const QString folder = downloader.localFolder(configuration.repositoryId);
    // A folder missing part of its model is fetched again from the download screen, which shows
    // progress, can be cancelled and checks memory first; never invisibly inside a summary.
    if (!MLXModelFiles::isCompleteModelFolder(folder)) {
        const std::optional<MLXModelSpec> spec = MLXModelSpec::spec(configuration.repositoryId);
        qCWarning(runtimeLog).noquote()
            << QStringLiteral("%1 is not a whole model folder").arg(configuration.repositoryId);
        throw LLMError::modelNotDownloaded(spec ? spec->displayName : configuration.repositoryId);
    }
    qCInfo(runtimeLog).noquote() << QStringLiteral("Loading %1").arg(configuration.repositoryId);
    std::shared_ptr<GenerationControls> controls = state->controls;
    auto loading = async::runInBackground([folder, controls] {
        Tokenizer tokenizer = Tokenizer::loadFolder(nativePath(folder));
        inference::DecoderOptions options;
        options.cacheCapacity = kIdleCacheTokens;
        std::unique_ptr<inference::Decoder> decoder = inference::loadDecoder(folder, options);
        auto model = std::make_shared<LoadedModel>(std::move(tokenizer), std::move(decoder), controls);
        model->setShared(model);
        return model;
    });
    std::shared_ptr<LoadedModel> model = co_await std::move(loading);
    {
        QMutexLocker lock(&state->mutex);
        state->loaded = model;
        state->loadedRepository = configuration.repositoryId;
    }
    co_return model;
}

void InferenceLLMRuntime::checkMemory(const inference::Decoder& decoder, int cacheTokens, quint64 limit)
{
    const inference::DecoderMemory memory = decoder.memoryFor(cacheTokens);
    // Weights count as they become resident: mapped tensors that are never read (vision and audio
    // towers) or read a row per token (large embedding tables) take no memory worth counting.
    const quint64 needed = memory.weightsRead + memory.cacheAllocated + memory.scratch;
    if (limit == 0 || needed <= limit)
        return;
    qCWarning(runtimeLog).noquote()
        << QStringLiteral("Generation with a %1-token window needs %2 MB, over the limit of %3 MB")
               .arg(cacheTokens)
               .arg(needed >> 20)
               .arg(limit >> 20);
    throw LLMError::insufficientMemory();
}

std::string InferenceLLMRuntime::withoutReasoning(std::string reply)
{
    constexpr std::string_view open = "<think>";
    constexpr std::string_view close = "</think>";
    const size_t start = reply.find_first_not_of(" \t\r\n");
    if (start == std::string::npos || reply.compare(start, open.size(), open) != 0)
        return reply;
    const size_t end = reply.find(close, start + open.size());
    if (end == std::string::npos)
        return reply;
    const size_t rest = reply.find_first_not_of(" \t\r\n", end + close.size());
    return rest == std::string::npos ? std::string() : reply.substr(rest);
}

void InferenceLLMRuntime::cancel()
{
    m_state->controls->cancels.fetch_add(1);
}

void InferenceLLMRuntime::setMemoryLimit(quint64 bytes)
{
    m_state->controls->memoryLimit = bytes;
}

void InferenceLLMRuntime::setCacheLimit(quint64)
{
    // No buffer cache of its own: memory is given back by clearCache().
}

void InferenceLLMRuntime::clearCache()
{
    std::shared_ptr<LoadedModel> loaded;
    {
        QMutexLocker lock(&m_state->mutex);
        loaded = m_state->loaded;
    }
    if (loaded)
        loaded->shrinkCache();
}

} // namespace velquin
