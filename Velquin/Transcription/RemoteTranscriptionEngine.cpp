#include "Transcription/RemoteTranscriptionEngine.h"

#include "Audio/AudioFileLoader.h"
#include "Platform/Async.h"
#include "Platform/Log.h"
#include "Platform/Paths.h"
#include "Store/KeychainServiceType.h"
#include "Transcription/AacBlockWriter.h"
#include "Transcription/AudioBlockSplitter.h"
#include "Transcription/TranscriptionError.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <QUuid>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <coroutine>
#include <memory>

namespace velquin {

namespace {

constexpr int kRate = 16000;
constexpr int kBitRate = 32000;
constexpr double kSearchSeconds = 20;

const QLoggingCategory& lc()
{
    return logCategory("RemoteTranscription");
}

// The job's own folder in the private temporary folder, removed with everything in it when the
// job ends, whichever way it ends. While the job lives it holds an exclusive lock on the folder's
// lock file, so that the sweep at start (removeAbandonedUploadFolders) never takes a live job's
// blocks; a folder whose job was killed has no holder and goes at the next start.
class UploadFolder
{
public:
    UploadFolder()
    {
        const QString base = paths::privateTemporaryDirectory();
        if (base.isEmpty())
            throw TranscriptionError::transcriptionFailed(
                QStringLiteral("No private temporary folder is available for the upload blocks"));
        m_path = base + QLatin1Char('/') + RemoteTranscriptionEngine::uploadFolderPrefix()
            + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        if (::mkdir(QFile::encodeName(m_path).constData(), 0700) != 0)
            throw TranscriptionError::transcriptionFailed(
                QStringLiteral("Could not create a temporary folder for the upload blocks"));
        m_lock = ::open(QFile::encodeName(m_path + QLatin1String(kLockName)).constData(),
            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_lock < 0 || ::flock(m_lock, LOCK_EX | LOCK_NB) != 0) {
            QDir(m_path).removeRecursively();
            if (m_lock >= 0)
                ::close(m_lock);
            throw TranscriptionError::transcriptionFailed(
                QStringLiteral("Could not lock the temporary folder for the upload blocks"));
        }
    }
    ~UploadFolder()
    {
        QDir(m_path).removeRecursively();
        ::close(m_lock);
    }
    UploadFolder(const UploadFolder&) = delete;
    UploadFolder& operator=(const UploadFolder&) = delete;
    QString path() const { return m_path; }

    static constexpr const char* kLockName = "/.lock";

private:
    QString m_path;
    int m_lock = -1;
};

// Runs the uploads of one recording, at most `limit` at a time; the first failure stops the rest.
struct UploadGroup
{
    std::stop_source stop;
    QMap<int, RemoteBlockTranscript> results;
    std::exception_ptr failure;
    int running = 0;
    int next = 0;
    double secondsDone = 0;
    std::coroutine_handle<> waiter;
    bool done = false;

    void finishIfIdle()
    {
        if (running > 0 || done)
            return;
        done = true;
        if (waiter) {
            // Resumed from the event loop, never from inside the upload that just ended.
            auto handle = waiter;
            QTimer::singleShot(0, QCoreApplication::instance(), [handle] { handle.resume(); });
        }
    }
};

struct GroupFinished
{
    UploadGroup& group;
    bool await_ready() const noexcept { return group.done; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { group.waiter = handle; }
    void await_resume() const noexcept { }
};

QByteArray readBlock(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw TranscriptionError::transcriptionFailed(
            QStringLiteral("Could not read an encoded upload block"));
    return file.readAll();
}

} // namespace

int RemoteTranscriptionEngine::removeAbandonedUploadFolders(std::optional<QString> base)
{
    const QString folder = base.value_or(paths::privateTemporaryDirectory());
    if (folder.isEmpty())
        return 0;
    int removed = 0;
    const QStringList names = QDir(folder).entryList(
        { uploadFolderPrefix() + QLatin1Char('*') }, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        const QString path = folder + QLatin1Char('/') + name;
        struct stat st
        {
        };
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode)
            || st.st_uid != ::getuid())
            continue;
        const int lock = ::open(QFile::encodeName(path + QLatin1String(UploadFolder::kLockName)).constData(),
            O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        bool abandoned = false;
        if (lock >= 0)
            abandoned = ::flock(lock, LOCK_EX | LOCK_NB) == 0; // no live job holds it
        else
            // A folder without its lock file is only taken once it is clearly not being set up now.
            abandoned = errno == ENOENT && ::time(nullptr) - st.st_ctim.tv_sec > 60;
        if (abandoned && QDir(path).removeRecursively()) {
            ++removed;
            qCInfo(lc()).noquote() << QStringLiteral("Removed the upload blocks of an interrupted job: %1").arg(name);
        }
        if (lock >= 0)
            ::close(lock);
    }
    return removed;
}

RemoteTranscriptionEngine& RemoteTranscriptionEngine::voxtralSmallTranscribe()
{
    static RemoteTranscriptionEngine engine(RemoteTranscriptionModel::voxtralSmallTranscribe());
    return engine;
}

RemoteTranscriptionEngine& RemoteTranscriptionEngine::gpt4oTranscribeDiarize()
{
    static RemoteTranscriptionEngine engine(RemoteTranscriptionModel::gpt4oTranscribeDiarize());
    return engine;
}

RemoteTranscriptionEngine& RemoteTranscriptionEngine::gptTranscribe()
{
    static RemoteTranscriptionEngine engine(RemoteTranscriptionModel::gptTranscribe());
    return engine;
}

RemoteTranscriptionEngine::RemoteTranscriptionEngine(
    const RemoteTranscriptionModel& model, OpenAITranscriptionAPI* api)
    : m_model(model)
    , m_api(api)
{
}

ModelInfo RemoteTranscriptionEngine::modelInfo() const
{
    return { m_model.displayName, QString(), QString(), QString(), m_model.summary };
}

QCoro::Task<QString> RemoteTranscriptionEngine::readAPIKey() const
{
    // The secret service can take up to its bus time-out to answer: never on the main thread.
    const RemoteTranscriptionProvider* provider = m_model.provider;
    auto reading = async::runInBackground([provider] { return provider->storedAPIKey(); });
    const std::optional<QString> key = co_await std::move(reading);
    if (!key)
        throw RemoteTranscriptionError::missingAPIKey(provider->displayName);
    co_return *key;
}

QCoro::Task<void> RemoteTranscriptionEngine::download(ProgressCallback progress, std::stop_token)
{
    auto reading = readAPIKey();
    const QString key = co_await std::move(reading);
    auto verifying = api().verifyModel(m_model, key);
    co_await std::move(verifying);
    if (progress)
        progress(1.0);
}

QCoro::Task<void> RemoteTranscriptionEngine::load()
{
    const QString account = m_model.provider->keychainAccount();
    auto asking = async::runInBackground([account] { return RemoteTranscriptionProvider::keychain().exists(account); });
    if (!co_await std::move(asking))
        throw RemoteTranscriptionError::missingAPIKey(m_model.provider->displayName);
    m_loaded = true;
}

QCoro::Task<void> RemoteTranscriptionEngine::unload()
{
    m_loaded = false;
    co_return;
}

QCoro::Task<void> RemoteTranscriptionEngine::saveAPIKey(QString key)
{
    const QString trimmed = key.trimmed();
    auto verifying = api().verifyModel(m_model, trimmed);
    co_await std::move(verifying);
    const QString account = m_model.provider->keychainAccount();
    auto saving = async::runInBackground(
        [account, trimmed] { RemoteTranscriptionProvider::keychain().save(account, trimmed); });
    co_await std::move(saving);
}

RemoteTranscriptionEngine::PreparedBlocks RemoteTranscriptionEngine::prepareBlocks(
    const QString& audioPath, double maxBlockSeconds, const QString& folder, std::stop_token stop)
{
    const qint64 total = AudioFileStream::countSamples(audioPath, AudioFileLoader::ChannelMix::Sum);
    const BlockSplitPlan plan(total, kRate, maxBlockSeconds, kSearchSeconds);
    AudioFileStream stream(audioPath, AudioFileLoader::ChannelMix::Sum);

    PreparedBlocks prepared;
    // Samples from `held` on are read but not yet encoded: at most the search window of the next
    // cut and one read.
    std::vector<float> buffer;
    qint64 held = 0;
    qint64 position = 0;
    int nextCut = 1;
    qint64 blockStart = 0;
    std::unique_ptr<AacBlockWriter> writer;

    auto openBlock = [&] {
        const int index = int(prepared.blocks.size());
        Block block;
        block.index = index;
        block.offset = double(blockStart) / kRate;
        block.file = folder + QStringLiteral("/block%1.m4a").arg(index);
        prepared.blocks.append(block);
        writer = std::make_unique<AacBlockWriter>(block.file, kRate, kBitRate);
    };
    auto encodeUpTo = [&](qint64 end) {
        if (end <= held)
            return;
        writer->write(std::span<const float>(buffer.data(), size_t(end - held)));
        buffer.erase(buffer.begin(), buffer.begin() + (end - held));
        held = end;
    };
    auto closeBlock = [&](qint64 end) {
        encodeUpTo(end);
        writer->finish();
        writer.reset();
        Block& block = prepared.blocks.last();
        block.duration = double(end - blockStart) / kRate;
        block.bytes = QFileInfo(block.file).size();
        blockStart = end;
    };
    // Encodes what can no longer fall into the next cut's search window.
    auto encodeSettled = [&] {
        if (nextCut < plan.blockCount())
            encodeUpTo(std::min(position, plan.scanStart(nextCut, blockStart)));
        else
            encodeUpTo(position);
    };

    openBlock();
    std::vector<float> chunk(size_t(kRate) * 2);
    for (;;) {
        if (stop.stop_requested())
            throw CancellationError();
        const qint64 got = stream.read(chunk.data(), qint64(chunk.size()));
        if (got <= 0)
            break;
        buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + got);
        position += got;
        while (nextCut < plan.blockCount() && position >= plan.target(nextCut)) {
            encodeUpTo(plan.scanStart(nextCut, blockStart));
            const qint64 cut = plan.cut(nextCut, blockStart, [&](qint64 first, qint64 count) {
                return rmsLevel(std::span<const float>(buffer.data() + (first - held), size_t(count)));
            });
            closeBlock(cut);
            openBlock();
            ++nextCut;
        }
        encodeSettled();
    }
    closeBlock(position);
    prepared.seconds = double(position) / kRate;
    return prepared;
}

QCoro::Task<EngineTranscript> RemoteTranscriptionEngine::transcribe(
    QString audioPath, ProgressCallback progress, std::stop_token stop)
{
    auto reading = readAPIKey();
    const QString apiKey = co_await std::move(reading);
    const std::optional<QString> key = apiKey;
    QElapsedTimer clock;
    clock.start();

    auto folder = std::make_shared<UploadFolder>();
    const double maxSeconds = m_model.maxRequestSeconds;
    const QString folderPath = folder->path();
    auto preparing = async::runInBackground([audioPath, maxSeconds, folderPath, stop] {
        return prepareBlocks(audioPath, maxSeconds, folderPath, stop);
    });
    const PreparedBlocks prepared = co_await std::move(preparing);
    if (stop.stop_requested())
        throw CancellationError();

    qint64 uploadBytes = 0;
    for (const Block& block : prepared.blocks)
        uploadBytes += block.bytes;
    qCInfo(lc()).noquote() << QStringLiteral("[Remote] %1 audio=%2s blocks=%3 upload=%4kB")
                                  .arg(modelName())
                                  .arg(prepared.seconds, 0, 'f', 0)
                                  .arg(prepared.blocks.size())
                                  .arg(uploadBytes / 1000);

    UploadGroup group;
    std::stop_callback forward(stop, [&group] { group.stop.request_stop(); });
    const QList<Block>& blocks = prepared.blocks;
    const double length = std::max(prepared.seconds, 1.0);
    const RemoteTranscriptionModel model = m_model;
    OpenAITranscriptionAPI* client = &api();

    // One upload; on its end it records the answer and starts the next block.
    std::function<void()> startNext;
    auto uploadOne = [&group, &blocks, &startNext, progress, length, model, client, apiKey = *key](
                         int index) -> QCoro::Task<void> {
        const Block block = blocks[index];
        std::optional<RemoteBlockTranscript> answer;
        try {
            QByteArray audio = readBlock(block.file);
            auto uploading = client->transcribeBlock(std::move(audio),
                QStringLiteral("block%1.m4a").arg(block.index), model, apiKey, group.stop.get_token());
            answer = co_await std::move(uploading);
        } catch (...) {
            if (!group.failure)
                group.failure = std::current_exception();
            group.stop.request_stop();
        }
        --group.running;
        if (answer && !group.failure) {
            group.results.insert(block.index, *answer);
            group.secondsDone += block.duration;
            if (progress)
                progress(std::min(1.0, group.secondsDone / length));
            startNext();
        }
        group.finishIfIdle();
    };
    // The upload coroutines keep running after their task objects go; they end through the group.
    startNext = [&] {
        if (group.failure || group.next >= blocks.size())
            return;
        const int index = group.next++;
        ++group.running;
        uploadOne(index);
    };
    const int parallel = std::min<int>(model.maxConcurrentRequests, int(blocks.size()));
    for (int i = 0; i < parallel; ++i)
        startNext();
    group.finishIfIdle();
    co_await GroupFinished { group };
    if (group.failure)
        std::rethrow_exception(group.failure);

    qCInfo(lc()).noquote() << QStringLiteral("[Remote] %1 done in %2s")
                                  .arg(modelName())
                                  .arg(double(clock.elapsed()) / 1000.0, 0, 'f', 1);
    co_return mergeBlockTranscripts(group.results, blocks, m_model.output);
}

EngineTranscript RemoteTranscriptionEngine::mergeBlockTranscripts(
    const QMap<int, RemoteBlockTranscript>& transcripts, const QList<Block>& blocks,
    RemoteTranscriptionModel::Output output)
{
    EngineTranscript merged;
    QList<ProviderSpeakerSpan> spans;
    bool anyLabel = false;
    for (const Block& block : blocks) {
        auto it = transcripts.constFind(block.index);
        if (it == transcripts.constEnd())
            continue;
        TranscriptionResult record;
        if (!it->segments.isEmpty()) {
            // The provider's times are taken as hints: each segment is clamped into the block on its
            // own and a reversed one turned the right way round, so one bad time never moves the
            // good segments around it. The block's segments then go in time order (a stable sort
            // keeps the provider's order for equal starts): times outside the block would
            // otherwise become speaker turns past the recording's end or running backwards.
            struct Kept
            {
                int id;
                double from;
                double to;
                QString text;
                std::optional<QString> speaker;
            };
            QList<Kept> kept;
            for (int j = 0; j < it->segments.size(); ++j) {
                const RemoteBlockTranscript::Segment& segment = it->segments[j];
                const QString text = segment.text.trimmed();
                if (text.isEmpty())
                    continue;
                double from = std::clamp(segment.start, 0.0, block.duration);
                double to = std::clamp(segment.end, 0.0, block.duration);
                if (to < from)
                    std::swap(from, to);
                kept.append({ j, from, to, text, segment.speaker });
            }
            std::stable_sort(
                kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.from < b.from; });
            for (const Kept& segment : std::as_const(kept)) {
                const double start = block.offset + segment.from;
                const double end = block.offset + segment.to;
                record.segments.append(
                    TranscriptionSegment::plain(segment.id, float(start), float(end), segment.text));
                spans.append({ block.index, segment.speaker, start, end, segment.text });
                anyLabel = anyLabel || segment.speaker.has_value();
            }
        } else {
            const QString text = it->text.trimmed();
            if (!text.isEmpty())
                record.segments.append(TranscriptionSegment::plain(
                    0, float(block.offset), float(block.offset + block.duration), text));
        }
        QStringList texts;
        for (const TranscriptionSegment& segment : record.segments)
            texts << segment.text;
        record.text = texts.join(QLatin1Char(' '));
        record.timings.inputAudioSeconds = block.duration;
        merged.records.append(record);
    }
    if (output == RemoteTranscriptionModel::Output::speakerSegments && anyLabel)
        merged.speakerSpans = spans;
    return merged;
}

} // namespace velquin
