#include "Inference/Models/CohereTranscribe.h"
#include "Inference/Models/Qwen3Asr.h"
#include "ModelHub/ModelHubClient.h"
#include "Transcription/AudioBlockSplitter.h"
#include "Transcription/OnDeviceEngines.h"
#include "Transcription/OnDeviceSpeech.h"
#include "Transcription/TranscriptionError.h"

#include "HubTestPeer.h"
#include "TestEnvironment.h"
#include "TranscriptionTestSupport.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using namespace velquin;

namespace {

constexpr int kRate = 16000;
constexpr int64_t kWindow = 512;

QString fixtures(const QString& name)
{
    return QStringLiteral(VELQUIN_QWEN3ASR_FIXTURES "/") + name;
}

void copyFolder(const QString& from, const QString& to)
{
    QDir().mkpath(to);
    for (const QString& name : QDir(from).entryList(QDir::Files))
        QVERIFY(QFile::copy(from + QLatin1Char('/') + name, to + QLatin1Char('/') + name));
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// `audio` written as a WAV file in `folder` and transcribed by `engine`; `progress` gets its reports.
EngineTranscript transcribeAudio(
    TranscriptionEngine& engine, const QString& folder, const std::vector<float>& audio, QList<double>& progress)
{
    const QString wav = folder + QStringLiteral("/meeting.wav");
    test::writeWav(wav, audio);
    auto run = engine.transcribe(wav, [&](double p) { progress << p; });
    EngineTranscript result = test::await(std::move(run));
    QCoreApplication::processEvents();
    return result;
}

// The samples a 16-bit WAV file of `audio` decodes to.
std::vector<float> asDecoded(const std::vector<float>& audio)
{
    std::vector<float> decoded(audio.size());
    for (size_t i = 0; i < audio.size(); ++i)
        decoded[i] = float(std::lround(std::clamp(audio[i], -1.0f, 1.0f) * 32767.0f)) / 32768.0f;
    return decoded;
}

} // namespace

class TestOnDeviceSpeech : public QObject
{
    Q_OBJECT

private slots:
    void longSpeechIsCutAtItsQuietestWindow_data()
    {
        QTest::addColumn<int64_t>("length");
        QTest::addColumn<int64_t>("quietWindow"); // -1: none quieter than the rest
        QTest::addColumn<QList<int64_t>>("cuts");
        // 10 s limit = 160,000 samples; the last window ending by it starts at 159,232.
        QTest::newRow("within the limit") << int64_t(150000) << int64_t(-1) << QList<int64_t> {};
        QTest::newRow("no pause: the latest window before the limit") << int64_t(250000) << int64_t(-1)
                                                                    << QList<int64_t> { 159232 };
        QTest::newRow("a pause in the last three seconds") << int64_t(250000) << int64_t(280)
                                                           << QList<int64_t> { 280 * kWindow };
        QTest::newRow("a pause too early is not taken") << int64_t(250000) << int64_t(100)
                                                        << QList<int64_t> { 159232 };
        QTest::newRow("three pieces") << int64_t(400000) << int64_t(-1) << QList<int64_t> { 159232, 318464 };
    }

    void longSpeechIsCutAtItsQuietestWindow()
    {
        QFETCH(int64_t, length);
        QFETCH(int64_t, quietWindow);
        QFETCH(QList<int64_t>, cuts);
        std::vector<float> probabilities(size_t(length / kWindow + 1), 0.9f);
        if (quietWindow >= 0)
            probabilities[size_t(quietWindow)] = 0.4f;
        const auto spans = limitUtterances({ { 0, length } }, probabilities, 10 * kRate);
        QCOMPARE(spans.size(), size_t(cuts.size() + 1));
        int64_t start = 0;
        for (size_t i = 0; i < spans.size(); ++i) {
            const int64_t end = i < size_t(cuts.size()) ? cuts[qsizetype(i)] : length;
            QCOMPARE(spans[i].start, start);
            QCOMPARE(spans[i].end, end);
            QVERIFY(end - start <= 10 * kRate);
            start = end;
        }
    }

    // A recording through the 0.6B engine on the real library: speech cut into utterances of at
    // most 10 s, each recognised by the model from exactly its own samples, placed on the
    // recording's timeline.
    void qwenEngineTranscribesARecording()
    {
        test::TestEnvironment env;
        OnDeviceSpeechLibrary library({ .hubEndpoint = QStringLiteral("http://127.0.0.1:9"), .threads = 2 });
        Qwen3ASREngine engine(Qwen3ASREngine::smallVariant(), &library);
        const QString base = Qwen3ASREngine::sharedFolder();
        copyFolder(fixtures(QStringLiteral("qwen3asr-tiny")), library.resolveModelFolder(engine.asrModelID(), base));
        copyFolder(fixtures(QStringLiteral("vad-always-speech")),
            library.resolveModelFolder(Qwen3ASREngine::voiceActivityModelID(), base));
        QVERIFY(engine.weightsPresent());

        const std::vector<float> audio = test::burstyAudio(23.0);
        QList<double> progress;
        const EngineTranscript result = transcribeAudio(engine, env.root(), audio, progress);
        QVERIFY(engine.isLoaded());
        QCOMPARE(result.records.size(), 1);
        const TranscriptionResult& record = result.records.first();
        QCOMPARE(record.timings.inputAudioSeconds, 23.0);
        QVERIFY(!progress.isEmpty() && progress.last() <= 1.0);

        // The same model, read directly over each segment's samples (as the file decodes them).
        auto model = inference::Qwen3Asr::load(fixtures(QStringLiteral("qwen3asr-tiny")), { .threads = 2 });
        const std::vector<float> decoded = asDecoded(audio);
        float previousEnd = 0;
        QVERIFY(record.segments.size() >= 3);
        for (const TranscriptionSegment& s : record.segments) {
            QVERIFY(s.start >= previousEnd && s.end > s.start && s.end - s.start <= 10.0f);
            previousEnd = s.end;
            const auto first = size_t(std::lround(double(s.start) * kRate));
            const auto last = size_t(std::lround(double(s.end) * kRate));
            const std::span<const float> samples(decoded.data() + first, last - first);
            const QString expected = model->transcribe(samples, 448).text;
            QCOMPARE(s.text.trimmed(), expected.split(QLatin1Char(' '), Qt::SkipEmptyParts).join(QLatin1Char(' ')));
        }
        QCOMPARE(previousEnd, 23.0f);

        auto unloading = engine.unload();
        test::await(std::move(unloading));
        QVERIFY(!engine.isLoaded());
    }

    // Utterances reach the caller as each is recognised, and a stop asked for between two of them
    // ends the block there.
    void streamingStopsBetweenUtterances()
    {
        test::TestEnvironment env;
        OnDeviceSpeechLibrary library({ .hubEndpoint = QStringLiteral("http://127.0.0.1:9"), .threads = 2 });
        const QString base = env.root() + QStringLiteral("/speech");
        const QString asrRepository = QStringLiteral("acct/Qwen3-ASR-0.6B-MLX-4bit");
        const QString vadRepository = QStringLiteral("acct/Silero-VAD");
        const QString asrFolder = library.resolveModelFolder(asrRepository, base);
        const QString vadFolder = library.resolveModelFolder(vadRepository, base);
        copyFolder(fixtures(QStringLiteral("qwen3asr-tiny")), asrFolder);
        copyFolder(fixtures(QStringLiteral("vad-always-speech")), vadFolder);
        auto loadingAsr = library.loadQwen3(asrRepository, asrFolder);
        const std::shared_ptr<Qwen3Recognizer> asr = test::await(std::move(loadingAsr));
        auto loadingVad = library.loadVoiceActivity(vadRepository, vadFolder);
        const std::shared_ptr<VoiceActivityModel> vad = test::await(std::move(loadingVad));
        const std::shared_ptr<StreamingRecognizer> streaming = library.makeStreamingRecognizer(asr, vad);

        const std::vector<float> audio = test::burstyAudio(23.0);
        const StreamingRecognizerConfig config;
        QList<RecognizedUtterance> whole;
        streaming->recognize(audio, kRate, config, [&](const RecognizedUtterance& u) { whole << u; }, {});
        QVERIFY(whole.size() >= 3);

        std::stop_source stop;
        QList<RecognizedUtterance> stopped;
        QVERIFY_THROWS_EXCEPTION(CancellationError,
            streaming->recognize(audio, kRate, config, [&](const RecognizedUtterance& u) {
                stopped << u;
                stop.request_stop();
            }, stop.get_token()));
        QCOMPARE(stopped.size(), 1);
        QCOMPARE(stopped.first().text, whole.first().text);
        QCOMPARE(stopped.first().end, whole.first().end);

        // Unloading never waits for the block: it ends at the next utterance.
        QList<RecognizedUtterance> released;
        QVERIFY_THROWS_EXCEPTION(Error,
            streaming->recognize(audio, kRate, config, [&](const RecognizedUtterance& u) {
                released << u;
                asr->release();
            }, {}));
        QCOMPARE(released.size(), 1);
    }

    // The Cohere engine on the real library: the model fetched over the hub at its pinned commit
    // (data files only), a 50 s recording read as one block in chunks the model takes at once,
    // their texts joined as the language writes words.
    void cohereEngineTranscribesARecording()
    {
        test::TestEnvironment env;
        const QString repository = CohereTranscribeEngine::repository();
        const QString modelFolder = QStringLiteral(VELQUIN_COHERE_FIXTURES "/model");
        test::HubTestPeer hub(repository.toStdString(), OnDeviceSpeechLibrary::pinnedRevision(repository).toStdString());
        QVERIFY(OnDeviceSpeechLibrary::pinnedRevision(repository) != QStringLiteral("main"));
        for (const QString& name : QDir(modelFolder).entryList(QDir::Files))
            hub.addFile(name.toStdString(),
                { .content = readFile(modelFolder + QLatin1Char('/') + name).toStdString(), .announceSha256 = true });
        hub.addFile("modeling_cohere_asr.py", { .content = "import os" });
        OnDeviceSpeechLibrary library({ .hubEndpoint = hub.endpoint(), .threads = 2 });
        CohereTranscribeEngine engine(&library);
        QVERIFY(engine.isAvailable());

        const std::vector<float> audio = test::burstyAudio(50.0);
        QList<double> progress;
        const EngineTranscript result = transcribeAudio(engine, env.root(), audio, progress);
        QVERIFY(engine.isLoaded());
        const QString folder = library.resolveModelFolder(repository, CohereTranscribeEngine::engineFolder());
        QVERIFY(!QFile::exists(folder + QStringLiteral("/modeling_cohere_asr.py")));
        QCOMPARE(progress, QList<double> { 1.0 });

        // The same model read directly over the chunks of the decoded samples.
        auto model = inference::CohereTranscribe::load(modelFolder, { .threads = 2 });
        const std::vector<float> decoded = asDecoded(audio);
        const QList<SampleRange> chunks = splitAudioIntoBlocks(decoded, kRate, 35, 5);
        QCOMPARE(chunks.size(), 2);
        QStringList texts;
        for (const SampleRange& c : chunks)
            texts << model->transcribe(std::span<const float>(decoded).subspan(size_t(c.start), size_t(c.length())),
                QStringLiteral("en"), 512);
        QVERIFY(!texts.first().isEmpty());
        QCOMPARE(result.records.size(), 1);
        const TranscriptionResult& record = result.records.first();
        QCOMPARE(record.language, QStringLiteral("en"));
        QCOMPARE(record.segments.size(), 1);
        QCOMPARE(record.segments.first().end, 50.0f);
        QCOMPARE(record.text, texts.join(QLatin1Char(' ')));

        // Japanese chunks are joined without spaces; a language the model lacks is a clear error.
        auto loading = library.loadCohere(repository, folder);
        const std::shared_ptr<CohereRecognizer> recognizer = test::await(std::move(loading));
        QStringList japanese;
        for (const SampleRange& c : chunks)
            japanese << model->transcribe(std::span<const float>(decoded).subspan(size_t(c.start), size_t(c.length())),
                QStringLiteral("ja"), 512);
        QCOMPARE(recognizer->transcribe(decoded, kRate, 512, QStringLiteral("ja"), 120), japanese.join(QString()));
        QVERIFY_THROWS_EXCEPTION(Error, recognizer->transcribe(decoded, kRate, 512, QStringLiteral("xx"), 120));
    }

    // Only data files are fetched: what could carry code is neither listed for download nor
    // accepted as an extra file.
    void downloadsFetchDataFilesOnly()
    {
        test::TestEnvironment env;
        test::HubTestPeer hub("acct/Qwen3-ASR-0.6B-MLX-4bit", "main");
        for (const char* name : { "config.json", "model.safetensors", "vocab.json", "merges.txt",
                 "tokenizer_config.json", "modeling_qwen3_asr.py", "pytorch_model.bin", "README.md" })
            hub.addFile(name, { .content = std::string("content of ") + name, .announceSha256 = true });
        OnDeviceSpeechLibrary library({ .hubEndpoint = hub.endpoint(), .threads = 1 });
        const QString base = env.dataHome() + QStringLiteral("/speech");
        const QString folder = library.resolveModelFolder(QStringLiteral("acct/Qwen3-ASR-0.6B-MLX-4bit"), base);
        QVERIFY(!library.hasWeights(folder));
        QList<double> progress;
        auto fetch = library.downloadModel(QStringLiteral("acct/Qwen3-ASR-0.6B-MLX-4bit"), folder,
            { QStringLiteral("vocab.json"), QStringLiteral("merges.txt"), QStringLiteral("tokenizer_config.json") },
            [&](double p) { progress << p; });
        test::await(std::move(fetch));
        QStringList files = QDir(folder).entryList(QDir::Files);
        files.sort();
        QCOMPARE(files, (QStringList { "config.json", "merges.txt", "model.safetensors", "tokenizer_config.json", "vocab.json" }));
        QCOMPARE(readFile(folder + QStringLiteral("/vocab.json")), QByteArray("content of vocab.json"));
        QCOMPARE(hub.downloads().back(), std::string("config.json"));
        QVERIFY(library.hasWeights(folder));
        QCOMPARE(progress.last(), 1.0);

        for (const QString& bad : { QStringLiteral("modeling_qwen3_asr.py"), QStringLiteral("../vocab.json"),
                 QStringLiteral("pytorch_model.bin"), QString() }) {
            auto refused = library.downloadModel(QStringLiteral("acct/Qwen3-ASR-0.6B-MLX-4bit"), folder, { bad }, {});
            QVERIFY_THROWS_EXCEPTION(ModelHubError, test::await(std::move(refused)));
        }
        QVERIFY_THROWS_EXCEPTION(ModelHubError, library.resolveModelFolder(QStringLiteral("../x"), base));
        // A folder that is not the repository's own is refused before anything is fetched.
        auto elsewhere = library.downloadModel(QStringLiteral("acct/Qwen3-ASR-0.6B-MLX-4bit"), env.root(), {}, {});
        QVERIFY_THROWS_EXCEPTION(Error, test::await(std::move(elsewhere)));
    }

    // A sharded checkpoint counts as present only with every shard its index names.
    void weightsNeedEveryShard()
    {
        test::TestEnvironment env;
        OnDeviceSpeechLibrary library;
        const QString folder = env.root() + QStringLiteral("/m");
        QDir().mkpath(folder);
        auto write = [&](const QString& name, const QByteArray& content) {
            QFile f(folder + QLatin1Char('/') + name);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        };
        write(QStringLiteral("model.safetensors.index.json"),
            R"({"weight_map": {"a": "model-00001-of-00002.safetensors", "b": "model-00002-of-00002.safetensors"}})");
        write(QStringLiteral("model-00001-of-00002.safetensors"), "x");
        write(QStringLiteral("config.json"), "{}");
        QVERIFY(!library.hasWeights(folder));
        write(QStringLiteral("model-00002-of-00002.safetensors"), "x");
        QVERIFY(library.hasWeights(folder));
        QFile::remove(folder + QStringLiteral("/config.json"));
        QVERIFY(!library.hasWeights(folder));
    }
};

QTEST_GUILESS_MAIN(TestOnDeviceSpeech)
#include "TestOnDeviceSpeech.moc"
