#include "Audio/AudioFileLoader.h"
#include "Platform/Defaults.h"
#include "Transcription/AudioBlockSplitter.h"
#include "Transcription/OnDeviceEngines.h"
#include "Transcription/TranscriptionEngines.h"
#include "Transcription/TranscriptionError.h"

#include "LogCapture.h"
#include "TestEnvironment.h"
#include "TranscriptionTestSupport.h"

#include <QCoroTimer>
#include <QDir>
#include <QTimer>
#include <QtTest>

using namespace velquin;

using WordTimes = QList<QPair<double, double>>;

namespace {

ParakeetTokenTiming token(const QString& text, double start, double end)
{
    return { text, 0, start, end, 1.0f };
}

// Words as the Parakeet library reports them: each word one token with the word mark.
ParakeetResult wordsResult(const QList<QPair<double, double>>& times)
{
    ParakeetResult result;
    result.text = QStringLiteral("  library text \n");
    result.duration = 99;
    QList<ParakeetTokenTiming> tokens;
    for (int i = 0; i < times.size(); ++i)
        tokens << token(QChar(0x2581) + QStringLiteral("w%1").arg(i), times[i].first, times[i].second);
    result.tokenTimings = tokens;
    return result;
}

class FakeCohere : public CohereRecognizer
{
public:
    QStringList answers;
    std::atomic<int> calls { 0 };
    QString transcribe(
        std::span<const float>, int, int maxNewTokens, const QString& language, double chunk) override
    {
        const int i = calls++;
        lastLanguage = language;
        lastMaxTokens = maxNewTokens;
        lastChunk = chunk;
        return i < answers.size() ? answers[i] : QString();
    }
    QString lastLanguage;
    int lastMaxTokens = 0;
    double lastChunk = 0;
};

class FakeSpeechLibrary : public SpeechLibrary
{
public:
    std::shared_ptr<FakeCohere> cohere = std::make_shared<FakeCohere>();
    QStringList downloads;
    QString base;
    bool isAvailable() const override { return true; }
    QString resolveModelFolder(const QString& repository, const QString& b) override
    {
        base = b;
        const QString folder = b + QStringLiteral("/models/") + repository;
        QDir().mkpath(folder);
        return folder;
    }
    QCoro::Task<void> downloadModel(
        QString repository, QString, QStringList extra, ProgressCallback progress, std::stop_token) override
    {
        downloads << repository + QLatin1Char(':') + extra.join(',');
        progress(0.5);
        progress(1.0);
        co_return;
    }
    bool hasWeights(const QString& folder) override
    {
        return QFileInfo::exists(folder + QStringLiteral("/model.safetensors"));
    }
    QCoro::Task<std::shared_ptr<CohereRecognizer>> loadCohere(QString, QString) override
    {
        co_return std::shared_ptr<CohereRecognizer>(cohere);
    }
    QCoro::Task<std::shared_ptr<Qwen3Recognizer>> loadQwen3(QString, QString) override { co_return {}; }
    QCoro::Task<std::shared_ptr<VoiceActivityModel>> loadVoiceActivity(QString, QString) override
    {
        co_return {};
    }
    std::shared_ptr<StreamingRecognizer> makeStreamingRecognizer(
        std::shared_ptr<Qwen3Recognizer>, std::shared_ptr<VoiceActivityModel>) override
    {
        return nullptr;
    }
    void clearBufferCache() override { ++cacheClears; }
    int cacheClears = 0;
};

class FakeParakeetManager : public ParakeetManager
{
public:
    ProgressCallback handler;
    int cleanups = 0;
    int decoderLayerCount() const override { return 2; }
    void setProgressHandler(ProgressCallback h) override { handler = std::move(h); }
    QCoro::Task<ParakeetResult> transcribe(QString, ParakeetDecoderState state, std::stop_token) override
    {
        layers = state.layers;
        if (handler)
            handler(0.25);
        if (handler)
            handler(0.75);
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(20);
        co_await timer;
        keptHandler = handler; // a library that reports late
        co_return wordsResult({ { 0, 0.5 }, { 0.6, 1.0 } });
    }
    QCoro::Task<void> cleanup() override
    {
        ++cleanups;
        co_return;
    }
    int layers = 0;
    ProgressCallback keptHandler;
};

class FakeParakeetLibrary : public ParakeetLibrary
{
public:
    std::shared_ptr<FakeParakeetManager> manager = std::make_shared<FakeParakeetManager>();
    int downloads = 0;
    bool isAvailable() const override { return true; }
    QString defaultModelsFolder() const override { return QStringLiteral("/nonexistent/parakeet"); }
    QCoro::Task<QString> downloadModels(ProgressCallback, std::stop_token) override
    {
        ++downloads;
        co_return QStringLiteral("/nonexistent/parakeet");
    }
    QCoro::Task<std::shared_ptr<ParakeetManager>> loadManager(QString) override
    {
        co_return std::shared_ptr<ParakeetManager>(manager);
    }
};

class FakeStreaming : public StreamingRecognizer
{
public:
    void recognize(std::span<const float>, int, const StreamingRecognizerConfig& config, const UtteranceSink& sink,
        std::stop_token) override
    {
        maxUtterance = config.maxUtteranceSeconds;
        // One final utterance from 3.0 to 5.0 s of every block, and one partial to be ignored.
        sink({ QStringLiteral("hello there"), 3.0f, 5.0f, true });
        sink({ QStringLiteral("partial"), 5.0f, 6.0f, false });
    }
    double maxUtterance = 0;
};

} // namespace

class TestOnDeviceEngines : public QObject
{
    Q_OBJECT

    QTemporaryDir m_files;
    QString m_longRecording;

private slots:
    void initTestCase()
    {
        // 250 s makes three blocks of at most 120 s.
        m_longRecording = m_files.path() + QStringLiteral("/rec.wav");
        test::writeWav(m_longRecording, test::burstyAudio(250));
    }

    void parakeetSegmentsSplitAtPausesAndFortyWords_data()
    {
        QTest::addColumn<WordTimes>("words");
        QTest::addColumn<QList<int>>("segmentSizes");
        QList<QPair<double, double>> fortyOne;
        for (int i = 0; i < 41; ++i)
            fortyOne << qMakePair(i * 0.3, i * 0.3 + 0.2);
        QTest::newRow("41 words without pauses") << fortyOne << QList<int> { 40, 1 };
        QTest::newRow("pause of exactly 1 s")
            << QList<QPair<double, double>> { { 0, 0.5 }, { 1.5, 2 } } << QList<int> { 1, 1 };
        QTest::newRow("pause of 0.99 s")
            << QList<QPair<double, double>> { { 0, 0.5 }, { 1.49, 2 } } << QList<int> { 2 };
    }

    void parakeetSegmentsSplitAtPausesAndFortyWords()
    {
        QFETCH(WordTimes, words);
        QFETCH(QList<int>, segmentSizes);
        const TranscriptionResult record = ParakeetEngine::buildRecord(wordsResult(words));
        QCOMPARE(record.text, QStringLiteral("library text"));
        QCOMPARE(record.timings.inputAudioSeconds, 99.0);
        QCOMPARE(record.segments.size(), segmentSizes.size());
        for (int i = 0; i < segmentSizes.size(); ++i) {
            QCOMPARE(record.segments[i].id, i);
            QCOMPARE(record.segments[i].words->size(), segmentSizes[i]);
            QVERIFY(record.segments[i].text.startsWith(' '));
            QCOMPARE(record.segments[i].words->first().word.front(), QLatin1Char(' '));
        }
    }

    void parakeetWithoutTimingsIsOneSegment()
    {
        ParakeetResult result;
        result.text = QStringLiteral(" hello there ");
        result.duration = 12.5;
        const TranscriptionResult record = ParakeetEngine::buildRecord(result);
        QCOMPARE(record.segments.size(), 1);
        QCOMPARE(record.segments[0].end, 12.5f);
        QCOMPARE(record.segments[0].text, QStringLiteral("hello there"));
        QVERIFY(!record.segments[0].words);
        QCOMPARE(record.segments[0].tokenLogProbs.size(), 1);
    }

    void parakeetTokensJoinIntoWords()
    {
        const QList<ParakeetWordTiming> words
            = mergeParakeetTokens({ token(QStringLiteral("<blank>"), 0, 0.1),
                token(QChar(0x2581) + QStringLiteral("Hel"), 0.1, 0.2), token(QStringLiteral("lo"), 0.2, 0.3),
                token(QStringLiteral("<pad>"), 0.3, 0.3), token(QStringLiteral(" world"), 0.4, 0.6),
                token(QString(QChar(0x2581)), 0.6, 0.7) });
        QCOMPARE(words.size(), 2);
        QCOMPARE(words[0], (ParakeetWordTiming { QStringLiteral("Hello"), 0.1, 0.3 }));
        QCOMPARE(words[1], (ParakeetWordTiming { QStringLiteral("world"), 0.4, 0.6 }));
    }

    void parakeetLoadsOnceRelaysProgressAndUnloads()
    {
        FakeParakeetLibrary library;
        ParakeetEngine engine(&library);
        test::LogCapture log;
        QList<double> progress;
        auto run = engine.transcribe(QStringLiteral("/any.caf"), [&](double v) { progress << v; });
        const EngineTranscript result = test::await(std::move(run));
        test::await(engine.load());
        QCOMPARE(library.downloads, 1);
        QCOMPARE(library.manager->layers, 2);
        QCOMPARE(result.records.size(), 1);
        QVERIFY(!result.speakerSpans);
        QCOMPARE(result.records[0].segments.size(), 1);
        QCOMPARE(progress, (QList<double> { 0.25, 0.75 }));
        // A value the library reports after the run ends reaches nobody.
        QVERIFY(!library.manager->handler);
        if (library.manager->keptHandler)
            library.manager->keptHandler(0.9);
        QCoreApplication::processEvents();
        QCOMPARE(progress.size(), 2);
        test::await(engine.unload());
        test::await(engine.unload());
        QCOMPARE(library.manager->cleanups, 1);
        QCOMPARE(log.messages().filter(QStringLiteral("[Parakeet] loaded in")).size(), 1);
        QCOMPARE(log.messages().filter(QStringLiteral("[Parakeet] unloaded")).size(), 1);
    }

    void qwenUtterancesLandOnTheRecordingTimeline()
    {
        test::TestEnvironment env;
        auto streaming = std::make_shared<FakeStreaming>();
        struct Library : FakeSpeechLibrary
        {
            std::shared_ptr<StreamingRecognizer> streaming;
            std::shared_ptr<StreamingRecognizer> makeStreamingRecognizer(
                std::shared_ptr<Qwen3Recognizer>, std::shared_ptr<VoiceActivityModel>) override
            {
                return streaming;
            }
        } withStreaming;
        withStreaming.streaming = streaming;
        Qwen3ASREngine engine(Qwen3ASREngine::smallVariant(), &withStreaming);
        QList<double> progress;
        auto run = engine.transcribe(m_longRecording, [&](double v) { progress << v; });
        const EngineTranscript result = test::await(std::move(run));
        QCoreApplication::processEvents();
        const TranscriptionResult& record = result.records.first();
        QCOMPARE(record.segments.size(), 3); // one final utterance in each of three blocks
        QCOMPARE(streaming->maxUtterance, 10.0);
        QCOMPARE(record.timings.inputAudioSeconds, 250.0);
        // The second block starts at its cut, so its utterance lies 3 to 5 s after that.
        const QList<SampleRange> blocks = splitAudioIntoBlocks(
            AudioFileLoader::load(m_longRecording, AudioFileLoader::ChannelMix::Sum), 16000, 120, 5);
        QCOMPARE(record.segments[1].start, float(blocks[1].start) / 16000.0f + 3.0f);
        QCOMPARE(record.segments[1].id, 1);
        QCOMPARE(progress.size(), 3);
        QVERIFY(progress.last() <= 1.0);
        test::await(engine.unload());
        QCOMPARE(withStreaming.cacheClears, 1);
    }

    void qwenUtterancesBecomeEvenlyTimedWords()
    {
        const TranscriptionResult record = Qwen3ASREngine::buildRecord(
            { { QStringLiteral("a  b"), 123.0f, 125.0f }, { QStringLiteral("  \n"), 125, 126 },
                { QStringLiteral("c"), 126, 127 } },
            200);
        QCOMPARE(record.segments.size(), 2);
        QCOMPARE(record.segments[0].words->size(), 2);
        QCOMPARE(record.segments[0].words->at(1).word, QStringLiteral(" b"));
        QCOMPARE(record.segments[0].words->at(1).start, 124.0f);
        QCOMPARE(record.segments[1].id, 2);
        QCOMPARE(record.text, QStringLiteral("a b c"));
    }

    void cohereBlocksJoinByLanguage_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("text");
        QTest::newRow("absent means en") << QString() << "one two";
        QTest::newRow("ja") << "ja"
                            << "onetwo";
        QTest::newRow("JA is not ja") << "JA"
                                      << "one two";
    }

    void cohereBlocksJoinByLanguage()
    {
        QFETCH(QString, stored);
        QFETCH(QString, text);
        test::TestEnvironment env;
        Defaults::standard().reload();
        const QString key = QStringLiteral("velquin.transcription.cohereLanguage");
        if (stored.isEmpty())
            Defaults::standard().remove(key);
        else
            Defaults::standard().setString(key, stored);
        FakeSpeechLibrary library;
        // Three blocks; the middle one says nothing.
        library.cohere->answers = { QStringLiteral(" one\n"), QStringLiteral("   "), QStringLiteral("two") };
        SpeechLibrary::setShared(&library);
        CohereTranscribeEngine engine(&library);
        QList<double> progress;
        auto run = engine.transcribe(m_longRecording, [&](double v) { progress << v; });
        const EngineTranscript result = test::await(std::move(run));
        QCoreApplication::processEvents();
        SpeechLibrary::setShared(nullptr);
        Defaults::standard().remove(key);
        QCOMPARE(library.cohere->calls.load(), 3);
        QCOMPARE(library.cohere->lastLanguage, stored.isEmpty() ? QStringLiteral("en") : stored);
        QCOMPARE(library.cohere->lastMaxTokens, 512);
        const TranscriptionResult& record = result.records.first();
        QCOMPARE(record.text, text);
        QCOMPARE(record.segments.size(), 2);
        QCOMPARE(record.segments[1].id, 2);
        QCOMPARE(progress, (QList<double> { 1.0 / 3, 2.0 / 3, 1.0 }));
        QVERIFY(library.base.endsWith(QStringLiteral("/Velquin/Models/cohere-transcribe")));
    }

    // A recording that cannot be read ends the run with the transcription error the user sees.
    void unreadableRecordingsGiveTranscriptionErrors()
    {
        test::TestEnvironment env;
        const QString notAudio = env.root() + QStringLiteral("/notes.caf");
        QFile file(notAudio);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'x'));
        file.close();
        FakeSpeechLibrary library;
        SpeechLibrary::setShared(&library);
        CohereTranscribeEngine engine(&library);
        const QList<std::pair<QString, TranscriptionError::Case>> cases {
            { env.root() + QStringLiteral("/missing.caf"), TranscriptionError::Case::audioFileNotFound },
            { notAudio, TranscriptionError::Case::invalidAudioFormat },
        };
        for (const auto& [path, expected] : cases) {
            try {
                auto run = engine.transcribe(path, {});
                test::await(std::move(run));
                QFAIL("transcribed");
            } catch (const TranscriptionError& error) {
                QCOMPARE(error.errorCase(), expected);
            }
        }
        SpeechLibrary::setShared(nullptr);
        QCOMPARE(library.cohere->calls.load(), 0);
    }

    void qwenDownloadProgressAndSharedFolder()
    {
        test::TestEnvironment env;
        FakeSpeechLibrary library;
        Qwen3ASREngine small(Qwen3ASREngine::smallVariant(), &library);
        Qwen3ASREngine large(Qwen3ASREngine::largeVariant(), &library, &small);
        small.setSibling(&large);
        QList<double> progress;
        test::await(small.download([&](double v) { progress << v; }));
        QCOMPARE(progress, (QList<double> { 0.49, 0.98, 0.99, 1.0 }));
        QVERIFY(library.downloads.first().endsWith(":vocab.json,merges.txt,tokenizer_config.json"));
        // The 1.7B weights are present: deleting the 0.6B model keeps the shared folder.
        const QString largeFolder
            = library.resolveModelFolder(large.asrModelID(), Qwen3ASREngine::sharedFolder());
        QFile weights(largeFolder + QStringLiteral("/model.safetensors"));
        QVERIFY(weights.open(QIODevice::WriteOnly));
        weights.close();
        small.deleteModelFiles();
        QVERIFY(QDir(Qwen3ASREngine::sharedFolder()).exists());
        QVERIFY(!QDir(library.resolveModelFolder(small.asrModelID(), Qwen3ASREngine::sharedFolder()) + "/x")
                     .exists());
        QFile::remove(weights.fileName());
        small.deleteModelFiles();
        QVERIFY(!QDir(Qwen3ASREngine::sharedFolder()).exists());
    }

    // Qwen3-ASR, Parakeet and Cohere Transcribe run on this computer; an engine whose runtime a
    // build lacks says so plainly.
    void enginesWithoutARuntimeSayTheyAreNotAvailable()
    {
        test::TestEnvironment env;
        test::LogCapture log;
        QVERIFY(Qwen3ASREngine::small().isAvailable());
        QVERIFY(Qwen3ASREngine::large().isAvailable());
        QVERIFY(ParakeetEngine::shared().isAvailable());
        QVERIFY(CohereTranscribeEngine::shared().isAvailable());
        for (TranscriptionEngine* engine : TranscriptionEngines::all()) {
            if (engine->isRemote() || engine->isAvailable())
                continue;
            try {
                test::await(engine->load());
                QFAIL("loaded");
            } catch (const Error& error) {
                QVERIFY(error.errorDescription().contains(QStringLiteral("not available on this computer")));
            }
            test::await(engine->unload());
        }
        QVERIFY(!log.messages().join('\n').contains(QStringLiteral("loaded in")));
    }

    void catalogueOrderAndLookup()
    {
        const QList<TranscriptionEngine*> first = TranscriptionEngines::all();
        const QList<TranscriptionEngine*> second = TranscriptionEngines::all();
        QCOMPARE(first, second);
        QStringList names;
        for (TranscriptionEngine* engine : first)
            names << engine->modelName();
        QCOMPARE(names,
            (QStringList { "parakeet-tdt-0.6b-v3", "qwen3-asr-0.6b-4bit", "qwen3-asr-1.7b-4bit",
                "cohere-transcribe-2b-8bit", "mistral:voxtral-small-transcribe-3",
                "openai:gpt-4o-transcribe-diarize", "openai:gpt-transcribe" }));
        for (const char* name : { "openai_whisper-large-v3_turbo", "large-v3", "", "PARAKEET-TDT-0.6B-V3",
                 "qwen3-asr-1.7b-8bit" })
            QVERIFY(!TranscriptionEngines::engine(QString::fromLatin1(name)));
        QCOMPARE(TranscriptionEngines::engine(QStringLiteral("cohere-transcribe-2b-8bit")), first[3]);
        QCOMPARE(TranscriptionEngines::retiredModels().first().record, QStringLiteral("qwen3-asr-1.7b-8bit"));
    }
};

QTEST_GUILESS_MAIN(TestOnDeviceEngines)
#include "TestOnDeviceEngines.moc"
