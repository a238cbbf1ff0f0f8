#include "LLM/MLXLLMEngine.h"

#include "LLM/InferenceLLMRuntime.h"
#include "Platform/Async.h"
#include "Platform/Defaults.h"
#include "Platform/Log.h"
#include "Platform/Paths.h"
#include "Store/LLMError.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <algorithm>
#include <cmath>
#include <sys/stat.h>
#include <unistd.h>

namespace velquin {

namespace {

constexpr quint64 kGiB = 1024ull * 1024ull * 1024ull;
constexpr quint64 kCacheLimit = 134217728; // 128 MiB
constexpr int kTokensPerMeetingMinute = 150;

const QLoggingCategory& engineLog()
{
    return logCategory("MLXLLMEngine");
}

QString displayNameOf(const QString& modelID)
{
    if (auto spec = MLXModelSpec::spec(modelID))
        return spec->displayName;
    return modelID;
}

} // namespace

MLXLLMEngine& MLXLLMEngine::shared()
{
    // Created on first use and never released.
    static MLXLLMEngine* engine = [] {
        ModelHubClient::Configuration hub;
        hub.cacheDirectory = paths::dataDirectory() + QStringLiteral("/LLMModels");
        return new MLXLLMEngine(
            std::make_shared<InferenceLLMRuntime>(), new ModelHubClient(hub), Defaults::standard());
    }();
    return *engine;
}

MLXLLMEngine::MLXLLMEngine(std::shared_ptr<LLMRuntime> runtime, ModelHubClient* hub, Defaults& defaults,
    PhysicalMemory physicalMemory, QObject* parent)
    : QObject(parent)
    , m_runtime(std::move(runtime))
    , m_hub(hub)
    , m_files(*hub)
    , m_defaults(defaults)
    , m_physicalMemory(std::move(physicalMemory))
{
    // Before any download of this engine starts: partial files found now were left by one that
    // was killed.
    m_files.removeStaleTemporaryFiles();
}

quint64 MLXLLMEngine::systemPhysicalMemory()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return quint64(pages) * quint64(pageSize);
}

quint64 MLXLLMEngine::installedMemoryGB(quint64 physicalBytes)
{
    return (physicalBytes + kGiB / 2) / kGiB;
}

void MLXLLMEngine::setContextWindowOverride(std::optional<int> tokens, Defaults& defaults)
{
    if (tokens && *tokens >= 1)
        defaults.setNumber(QLatin1String(kContextWindowKey), *tokens);
    else
        defaults.remove(QLatin1String(kContextWindowKey));
}

namespace {
std::optional<int> storedOverride(const Defaults& defaults)
{
    const std::optional<double> stored = defaults.numberValue(QLatin1String(MLXLLMEngine::kContextWindowKey));
    if (!stored || !std::isfinite(*stored) || *stored < 1)
        return std::nullopt;
    return int(std::min(*stored, double(std::numeric_limits<int>::max())));
}
} // namespace

int MLXLLMEngine::contextWindowTokens(const Defaults& defaults, quint64 physicalMemory)
{
    if (auto stored = storedOverride(defaults))
        return *stored;
    return installedMemoryGB(physicalMemory) < 16 ? 16384 : 24576;
}

MLXLLMEngine::ContextBudget MLXLLMEngine::contextBudget(const Defaults& defaults, quint64 physicalMemory)
{
    ContextBudget budget;
    budget.window = contextWindowTokens(defaults, physicalMemory);
    budget.reserve = installedMemoryGB(physicalMemory) < 16 ? 1536 : 2048;
    budget.promptLimit = std::max(budget.window - budget.reserve, 1024);
    budget.overridden = storedOverride(defaults).has_value();
    return budget;
}

QString MLXLLMEngine::meetingDurationText(int forTokens)
{
    const int minutes = std::max(forTokens / kTokensPerMeetingMinute, 1);
    if (forTokens < 9000)
        return QString::number(minutes) + QStringLiteral(" min");
    const int hours = minutes / 60;
    const int rest = minutes % 60;
    if (rest == 0)
        return QString::number(hours) + QStringLiteral(" h");
    return QString::number(hours) + QStringLiteral(" h ") + QString::number(rest) + QStringLiteral(" min");
}

QString MLXLLMEngine::tokenCountText(int count)
{
    if (count % 1024 == 0)
        return QString::number(count / 1024) + QStringLiteral("k tokens");
    return QString::number(count) + QStringLiteral(" tokens");
}

void MLXLLMEngine::configureMemoryLimits()
{
    if (m_memoryConfigured)
        return;
    m_memoryConfigured = true;
    const quint64 ram = m_physicalMemory();
    quint64 limit = std::min(ram * 6 / 10, ram > 3 * kGiB ? ram - 3 * kGiB : 0);
    limit = std::max(limit, 2 * kGiB);
    m_runtime->setMemoryLimit(limit);
    m_runtime->setCacheLimit(kCacheLimit);
    qCInfo(engineLog).noquote() << QStringLiteral("MLX memory limit %1 GB, cache 128 MB (physical %2 GB)")
                                       .arg(limit / kGiB)
                                       .arg(installedMemoryGB(ram));
}

void MLXLLMEngine::checkMemoryRequirement(const QString& modelID) const
{
    const std::optional<MLXModelSpec> spec = MLXModelSpec::spec(modelID);
    if (!spec)
        return;
    const quint64 ramGB = installedMemoryGB(m_physicalMemory());
    if (ramGB >= quint64(spec->minRAMGB))
        return;
    throw LLMError::configurationError(spec->displayName + QStringLiteral(" needs at least ")
        + QString::number(spec->minRAMGB) + QStringLiteral(" GB of RAM to run on-device (this computer has ")
        + QString::number(ramGB)
        + QStringLiteral(" GB). Choose a smaller model or use cloud summarization."));
}

QCoro::Task<std::shared_ptr<LLMRuntime::Model>> MLXLLMEngine::loadModel(QString id)
{
    LLMRuntime::ModelConfiguration configuration { id };
    qCInfo(engineLog).noquote() << QStringLiteral("Loading MLX model %1").arg(id);
    ModelSnapshotDownloader downloader(*m_hub);
    std::shared_ptr<LLMRuntime> runtime = m_runtime;
    auto pending = runtime->loadModel(configuration, downloader);
    std::shared_ptr<LLMRuntime::Model> model = co_await std::move(pending);
    qCInfo(engineLog).noquote() << QStringLiteral("MLX model ready: %1").arg(id);
    co_return model;
}

int MLXLLMEngine::countPromptTokens(
    LLMRuntime::Model& model, const QString& instructions, const QString& prompt)
{
    QList<LLMRuntime::ChatMessage> messages;
    if (!instructions.isEmpty())
        messages.append({ QStringLiteral("system"), instructions });
    messages.append({ QStringLiteral("user"), prompt });
    try {
        return int(model.applyChatTemplate(messages).size());
    } catch (...) {
    }
    const QString combined = instructions.isEmpty() ? prompt : instructions + QStringLiteral("\n\n") + prompt;
    try {
        return int(model.applyChatTemplate({ { QStringLiteral("user"), combined } }).size());
    } catch (...) {
    }
    return int(model.encode(combined).size());
}

QString MLXLLMEngine::refusalMessage(
    int tokens, const ContextBudget& budget, const QString& displayName, quint64 ramGB)
{
    const QLocale locale;
    const QString origin = budget.overridden ? QStringLiteral("your context limit in Settings")
                                             : QStringLiteral("the automatic limit for a computer with ")
            + QString::number(ramGB) + QStringLiteral(" GB of memory");
    const QString advice = budget.overridden
        ? QStringLiteral("Raise the context limit further in Settings, Summary Model (it uses more memory)")
        : QStringLiteral("Raise the context limit in Settings, Summary Model (it uses more memory)");
    return QStringLiteral("This transcript is ") + locale.toString(tokens) + QStringLiteral(" tokens. ")
        + displayName + QStringLiteral(" is set to accept ") + locale.toString(budget.promptLimit)
        + QStringLiteral(" tokens, which is ") + origin
        + QStringLiteral(". Nothing was summarized rather than dropping part of the meeting. ") + advice
        + QStringLiteral(", or turn on cloud processing (Settings, Cloud) for full-length summaries.");
}

QCoro::Task<QString> MLXLLMEngine::generate(QString modelID, QList<LLMMessage> messages, LLMOptions options)
{
    // A stop asked for while the model loads or the prompt is counted is honoured before the next
    // step; the runtime itself watches it while it writes the reply.
    const auto throwIfStopped = [&options] {
        if (options.stop.stop_requested())
            throw LLMError::taskCancelled();
    };
    throwIfStopped();
    auto pending2 = loadModel(modelID);
    std::shared_ptr<LLMRuntime::Model> model = co_await std::move(pending2);
    throwIfStopped();
    const ContextBudget budget = contextBudget();
    const quint64 ramGB = installedMemoryGB(m_physicalMemory());

    QStringList system;
    QStringList others;
    for (const LLMMessage& message : messages)
        (message.role == LLMMessage::Role::system ? system : others).append(message.content);
    const QString instructions = system.join(QStringLiteral("\n\n"));
    const QString prompt = others.join(QStringLiteral("\n\n"));

    // Tokenising a long transcript takes a moment: not on the main thread.
    auto counting = async::runInBackground(
        [model, instructions, prompt] { return countPromptTokens(*model, instructions, prompt); });
    const int tokens = co_await std::move(counting);
    throwIfStopped();
    const QString displayName = displayNameOf(modelID);
    if (tokens > budget.promptLimit) {
        qCCritical(engineLog).noquote()
            << QStringLiteral(
                   "MLX prompt too long: %1 tokens > limit %2 (window %3, override %4, model %5, %6 GB RAM)")
                   .arg(tokens)
                   .arg(budget.promptLimit)
                   .arg(budget.window)
                   .arg(budget.overridden ? QStringLiteral("true") : QStringLiteral("false"))
                   .arg(displayName)
                   .arg(ramGB);
        throw LLMError::contextWindowExceeded(refusalMessage(tokens, budget, displayName, ramGB));
    }
    qCInfo(engineLog).noquote() << QStringLiteral("MLX prompt %1 tokens of %2 (window %3, model %4)")
                                       .arg(tokens)
                                       .arg(budget.promptLimit)
                                       .arg(budget.window)
                                       .arg(displayName);

    LLMRuntime::GenerateParameters parameters;
    parameters.temperature = options.temperature;
    // The runtime reads a limit of 0 as none: a caller's 0 or less gets the reserve, so every reply
    // ends.
    const int asked = options.maxTokens.value_or(budget.reserve);
    parameters.maxTokens = asked > 0 ? std::min(asked, budget.reserve) : budget.reserve;
    parameters.maxKVSize = budget.window;
    parameters.topP = options.topP;
    parameters.repetitionPenalty = options.repeatPenalty;
    parameters.stop = options.stop;
    std::optional<QString> systemInstructions;
    if (!instructions.isEmpty())
        systemInstructions = instructions;
    auto reply = model->respond(systemInstructions, prompt, parameters);
    co_return co_await std::move(reply);
}

QCoro::Task<void> MLXLLMEngine::download(
    QString modelID, std::function<void(double)> progress, std::stop_token stop)
{
    checkMemoryRequirement(modelID);
    auto fetching = m_files.download(modelID, std::move(progress), stop);
    co_await std::move(fetching);
}

} // namespace velquin
