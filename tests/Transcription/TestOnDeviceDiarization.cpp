#include "Platform/Async.h"
#include "Platform/Defaults.h"
#include "Transcription/OnDeviceDiarization.h"
#include "Transcription/SpeakerDiarizer.h"
#include "Transcription/TranscriptionError.h"
#include "Transcription/VoicePrint.h"
#include "Transcription/VoicePrintStore.h"

#include "HubTestPeer.h"
#include "Inference/InferenceError.h"
#include "Inference/Models/SpeakerEmbedding.h"
#include "LogCapture.h"
#include "TestEnvironment.h"
#include "ToneVoices.h"
#include "TranscriptionTestSupport.h"

#include <QtTest>

using namespace velquin;

namespace {

// A recording of voices taking turns and its transcript: one segment per turn, one word per
// second of it.
struct Recording
{
    QString path;
    QList<TranscriptionResult> records;
};

Recording record(const QString& path, const std::vector<test::Turn>& turns, double seconds)
{
    test::writeWav(path, test::meeting(turns, seconds));
    TranscriptionResult result;
    int n = 0;
    for (const test::Turn& t : turns) {
        TranscriptionSegment segment;
        segment.id = n++;
        segment.start = float(t.from);
        segment.end = float(t.to);
        QList<WordTiming> words;
        for (double at = t.from; at + 0.5 < t.to; at += 1.0) {
            WordTiming w;
            w.word = QStringLiteral(" w%1").arg(int(at));
            w.start = float(at);
            w.end = float(std::min(at + 0.9, t.to));
            words.append(w);
        }
        segment.words = words;
        result.segments.append(segment);
    }
    return { path, { result } };
}

SpeakerModelLoader toneModels(int* loads)
{
    return [loads] {
        ++*loads;
        SpeakerModels models;
        models.parts = test::standIns();
        models.threads = 2;
        return models;
    };
}

} // namespace

class TestOnDeviceDiarization : public QObject
{
    Q_OBJECT

private slots:
    // End to end through the diarizer: a recording of two voices gets its turns and speakers; the
    // user names one; in the next recording that voice is recognised by its voice print.
    void turnsSpeakersAndVoicePrints()
    {
        test::TestEnvironment env;
        Defaults defaults(env.configHome() + QStringLiteral("/defaults.json"));
        VoicePrintStore voicePrints(env.root() + QStringLiteral("/voiceprints.json"));
        int loads = 0;
        DiarizationEngineFactory factory
            = [&loads](DiarizationConfiguration) -> QCoro::Task<std::shared_ptr<DiarizationEngine>> {
            co_return std::make_shared<OnDeviceDiarizationEngine>(toneModels(&loads));
        };
        SpeakerDiarizer diarizer(factory, &voicePrints, &defaults);

        // Voice 0 and voice 1 take turns of 6 s.
        std::vector<test::Turn> turns;
        for (int i = 0; i < 6; ++i)
            turns.push_back({ i % 2, 1.0 + 7.0 * i, 1.0 + 7.0 * i + 6.0 });
        const Recording first = record(env.root() + QStringLiteral("/first.wav"), turns, 45.0);
        const std::optional<DiarizedTranscript> one
            = test::await(diarizer.diarize(first.path, first.records, std::nullopt));
        QVERIFY(one.has_value());
        QCOMPARE(one->speakerCount, 2);
        const QList<SpeakerTurn>& got = one->speakers.turns;
        QCOMPARE(got.size(), 6);
        for (int i = 0; i < 6; ++i) {
            QCOMPARE(got[i].clusterID, std::optional<int>(i % 2));
            QVERIFY(std::abs(got[i].start - turns[size_t(i)].from) < 0.01);
        }
        QVERIFY(one->text.startsWith(QStringLiteral("Speaker A: ")));
        QCOMPARE(one->speakers.centroids.size(), 2);
        QVERIFY(diarizer.isLoaded());
        QCOMPARE(loads, 1);

        // The user names the second voice (cluster 1) of the first recording.
        const std::optional<std::vector<float>> centroid
            = VoicePrint::floatVector(one->speakers.centroids.value(1), one->speakers.centroidDimension);
        QVERIFY(centroid.has_value());
        QVERIFY(voicePrints.enroll(QStringLiteral("Ana"), *centroid, QStringLiteral("first"), 1));

        // Next recording: Ana speaks first now, then the other voice.
        std::vector<test::Turn> later;
        for (int i = 0; i < 4; ++i)
            later.push_back({ 1 - i % 2, 1.0 + 7.0 * i, 1.0 + 7.0 * i + 6.0 });
        const Recording second = record(env.root() + QStringLiteral("/second.wav"), later, 31.0);
        test::await(diarizer.unload());
        QVERIFY(!diarizer.isLoaded());
        const std::optional<DiarizedTranscript> two
            = test::await(diarizer.diarize(second.path, second.records, std::nullopt));
        QVERIFY(two.has_value());
        QCOMPARE(two->speakerCount, 2);
        QCOMPARE(two->speakers.names.value(0), QStringLiteral("Ana"));
        QVERIFY(!two->speakers.names.contains(1));
        QVERIFY2(two->text.startsWith(QStringLiteral("Ana: ")), qPrintable(two->text));
        QCOMPARE(loads, 2);
    }

    void loadingAndStopping()
    {
        test::TestEnvironment env;
        // Models that cannot be loaded: a clear error, nothing kept.
        OnDeviceDiarizationEngine broken(
            []() -> SpeakerModels { throw Error(QStringLiteral("The speaker models are damaged.")); });
        try {
            test::await(broken.loadModels());
            QFAIL("damaged models were loaded");
        } catch (const Error& e) {
            QCOMPARE(e.errorDescription(), QStringLiteral("The speaker models are damaged."));
        }
        QVERIFY(!broken.isLoaded());

        // Separating before loading is refused; a stop request ends a separation.
        int loads = 0;
        OnDeviceDiarizationEngine engine(toneModels(&loads));
        class Silence : public DiarizationAudio
        {
        public:
            std::int64_t read(float* out, std::int64_t n) override
            {
                std::fill_n(out, n, 0.0f);
                return n; // never ends
            }
        };
        QVERIFY_THROWS_EXCEPTION(Error, test::await(engine.diarize(std::make_shared<Silence>(), {})));
        test::await(engine.loadModels());
        std::stop_source stop;
        stop.request_stop();
        QVERIFY_THROWS_EXCEPTION(
            CancellationError, test::await(engine.diarize(std::make_shared<Silence>(), stop.get_token())));
        test::await(engine.unloadModels());
        QVERIFY(!engine.isLoaded());
    }

    // The build's engine: the pinned models are fetched from the hub with every file checked, a
    // folder that is not what was pinned is refused when loading, and without the models and
    // without leave to download there is no engine and no request.
    void engineOverThePinnedModels()
    {
        using Model = SpeechModelFiles::Model;
        for (Model m : { Model::voiceActivity, Model::speakerSegmentation, Model::speakerEmbedding })
            QVERIFY(SpeechModelFiles::pinned(m).isWellFormed());
        test::TestEnvironment env;
        const QString models = env.root() + QStringLiteral("/models");
        const PinnedRepository& voice = SpeechModelFiles::pinned(Model::voiceActivity);
        test::HubTestPeer peer(voice.repo.toStdString(), voice.revision.toStdString());
        for (const HubFile& file : voice.files) // the pinned sizes, other bytes
            peer.addFile(file.path.toStdString(), { std::string(size_t(*file.size), 'x') });
        const SpeechModelFiles files(models, peer.endpoint());

        DiarizationConfiguration offline;
        offline.downloadModelsWhenMissing = false;
        try {
            test::await(createOnDeviceDiarizationEngine(offline, files));
            QFAIL("an engine without its models was created");
        } catch (const Error& e) {
            QCOMPARE(e.errorDescription(),
                QStringLiteral("The speaker-separation models have not been downloaded yet."));
        }
        QCOMPARE(peer.requestCount.load(), 0);

        // The hub sends other bytes than were pinned: refused, nothing kept under the file's name.
        QList<double> fractions;
        try {
            test::await(createOnDeviceDiarizationEngine({}, files, [&](double f) { fractions.append(f); }));
            QFAIL("a download of other bytes than were pinned was used");
        } catch (const ModelHubError& e) {
            QCOMPARE(e.errorCase(), ModelHubError::Case::checksumMismatch);
        }
        QVERIFY(peer.requestCount.load() > 0);
        QVERIFY(files.completeFolder(Model::voiceActivity).isEmpty());
        // Progress is a share of all three models' bytes: the first model's alone stays below a tenth.
        QVERIFY(!fractions.isEmpty());
        for (double f : fractions)
            QVERIFY(f >= 0 && f < 0.1);

        // Files of the pinned sizes in place (as after a download) but not the networks: the engine is
        // made without a request, and loading it says which file is wrong.
        for (Model m : { Model::voiceActivity, Model::speakerSegmentation, Model::speakerEmbedding }) {
            const PinnedRepository& pinned = SpeechModelFiles::pinned(m);
            for (const HubFile& file : pinned.files) {
                const QString path = models + QStringLiteral("/models--")
                    + QString(pinned.repo).replace(QLatin1Char('/'), QStringLiteral("--")) + QLatin1Char('/')
                    + file.path;
                QVERIFY(QDir().mkpath(QFileInfo(path).path()));
                QFile out(path);
                QVERIFY(out.open(QIODevice::WriteOnly));
                QVERIFY(out.resize(*file.size));
            }
            QVERIFY(!files.completeFolder(m).isEmpty());
        }
        const int requests = peer.requestCount.load();
        const std::shared_ptr<DiarizationEngine> engine
            = test::await(createOnDeviceDiarizationEngine({}, files));
        QCOMPARE(peer.requestCount.load(), requests);
        try {
            test::await(engine->loadModels());
            QFAIL("models that are not the networks were loaded");
        } catch (const inference::InferenceError& e) {
            QVERIFY2(e.errorDescription().contains(models), qPrintable(e.errorDescription()));
        }
        QVERIFY(!static_cast<OnDeviceDiarizationEngine&>(*engine).isLoaded());
    }

    // The real networks (random weights of the real layouts, the segmentation and embedding as
    // torch exports them from the published module layouts: the band-pass filters made in the
    // graph, the first convolution inside a branch, constant folding on) behind the engine: a
    // recording goes through voice activity, segmentation, embedding and clustering. The fixtures'
    // weights are chosen so that speech is heard and frames fall in several classes; random
    // weights still say nothing of accuracy, only that every step runs and the result is well
    // formed.
    void realNetworksRun()
    {
        test::TestEnvironment env;
        OnDeviceDiarizationEngine engine(
            speakerModelsFromFolders(QStringLiteral(VELQUIN_SEGMENTATION_FIXTURES "/onnx-model"),
                QStringLiteral(VELQUIN_EMBEDDING_FIXTURES "/onnx-model"),
                QStringLiteral(VELQUIN_SILERO_FIXTURES "/model")));
        test::await(engine.loadModels());
        std::vector<test::Turn> turns;
        for (int i = 0; i < 4; ++i)
            turns.push_back({ i % 2, 1.0 + 6.0 * i, 1.0 + 6.0 * i + 5.0 });
        const std::vector<float> audio = test::meeting(turns, 26.0);
        class Samples : public DiarizationAudio
        {
        public:
            explicit Samples(std::vector<float> s)
                : m_samples(std::move(s))
            {
            }
            std::int64_t read(float* out, std::int64_t n) override
            {
                n = std::min<std::int64_t>(n, std::int64_t(m_samples.size()) - m_at);
                std::copy_n(m_samples.begin() + m_at, n, out);
                m_at += n;
                return n;
            }

        private:
            std::vector<float> m_samples;
            std::int64_t m_at = 0;
        };
        const DiarizationResult result = test::await(engine.diarize(std::make_shared<Samples>(audio), {}));
        QVERIFY2(result.speakerCount >= 1 && !result.segments.isEmpty(),
            qPrintable(QStringLiteral("%1 speakers, %2 segments")
                           .arg(result.speakerCount)
                           .arg(result.segments.size())));
        QCOMPARE(result.speakerEmbeddings.size(), result.speakerCount);
        for (const std::vector<float>& centroid : result.speakerEmbeddings)
            QCOMPARE(centroid.size(), size_t(inference::SpeakerEmbedding::kDimension));
        float last = 0;
        for (const SpeakerSegment& segment : result.segments) {
            QVERIFY(segment.start >= last && segment.end > segment.start && segment.end <= 26.0f);
            for (int id : segment.speakerIDs)
                QVERIFY(id >= 0 && id < result.speakerCount);
            last = segment.end;
        }
        test::await(engine.unloadModels());
    }
};

QTEST_MAIN(TestOnDeviceDiarization)
#include "TestOnDeviceDiarization.moc"
