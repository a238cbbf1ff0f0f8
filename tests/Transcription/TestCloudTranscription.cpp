#include "Audio/AudioFileLoader.h"
#include "Platform/Defaults.h"
#include "Platform/Paths.h"
#include "Transcription/AacBlockWriter.h"
#include "Transcription/AudioBlockSplitter.h"
#include "Transcription/OpenAITranscriptionAPI.h"
#include "Transcription/RemoteTranscriptionEngine.h"
#include "Transcription/TranscriptionError.h"
#include "Transcription/TranscriptionService.h"

#include "../Audio/AudioTestSupport.h"
#include "CloudTestPeer.h"
#include "FakeKeychainService.h"
#include "LogCapture.h"
#include "TestEnvironment.h"
#include "TranscriptionFakes.h"
#include "TranscriptionTestSupport.h"

#include <QDir>
#include <QtTest>

extern "C" {
#include <libavformat/avformat.h>
}

using namespace velquin;
using velquin::test::CloudTestPeer;

namespace {

const QString kKey = QStringLiteral("sk-test-0123456789-secret");

struct Probe
{
    bool aac = false;
    int rate = 0;
    int channels = 0;
    double seconds = 0;
    qint64 bitRate = 0;
};

Probe probe(const QString& path)
{
    Probe p;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
        return p;
    if (avformat_find_stream_info(format, nullptr) >= 0 && format->nb_streams == 1) {
        const AVCodecParameters* par = format->streams[0]->codecpar;
        p.aac = par->codec_id == AV_CODEC_ID_AAC;
        p.rate = par->sample_rate;
        p.channels = par->ch_layout.nb_channels;
        p.bitRate = par->bit_rate;
        p.seconds = double(format->duration) / AV_TIME_BASE;
    }
    avformat_close_input(&format);
    return p;
}

// A text-only or speaker model of the first provider, with short blocks so a short file makes many.
RemoteTranscriptionModel shortBlockModel(const RemoteTranscriptionModel& base, double blockSeconds)
{
    RemoteTranscriptionModel model = base;
    model.maxRequestSeconds = blockSeconds;
    return model;
}

QStringList uploadFolders(const QString& tempDir)
{
    return QDir(tempDir).entryList({ RemoteTranscriptionEngine::uploadFolderPrefix() + QLatin1Char('*') },
        QDir::Dirs | QDir::NoDotAndDotDot);
}

// When the answers arrive by the client's clock, in the tests that date them.
QDateTime arrival()
{
    return QDateTime(QDate(2026, 10, 21), QTime(7, 28, 0, 300), Qt::UTC);
}

} // namespace

class TestCloudTranscription : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<test::TestEnvironment> m_env;
    test::FakeKeychainService m_keychain;
    std::unique_ptr<OpenAITranscriptionAPI> m_api;
    QList<double> m_waits;

    QString tempDir() const { return paths::privateTemporaryDirectory(); }

    void pointAt(const CloudTestPeer& peer)
    {
        QVERIFY(RemoteTranscriptionProvider::overrideBaseURLForTesting(
            QStringLiteral("openai"), QUrl(peer.baseUrl() + QStringLiteral("/v1"))));
        QVERIFY(RemoteTranscriptionProvider::overrideBaseURLForTesting(
            QStringLiteral("mistral"), QUrl(peer.baseUrl() + QStringLiteral("/v1"))));
    }

private slots:
    void init()
    {
        m_env = std::make_unique<test::TestEnvironment>();
        m_keychain.items.clear();
        m_keychain.items.insert(RemoteTranscriptionProvider::openAI().keychainAccount(), kKey);
        m_keychain.items.insert(RemoteTranscriptionProvider::mistral().keychainAccount(), kKey);
        RemoteTranscriptionProvider::setKeychain(&m_keychain);
        m_api = std::make_unique<OpenAITranscriptionAPI>();
        m_waits.clear();
        m_api->setSleeper([this](double seconds, std::stop_token) -> QCoro::Task<void> {
            m_waits << seconds;
            co_return;
        });
    }

    void cleanup()
    {
        m_api.reset();
        RemoteTranscriptionProvider::setKeychain(nullptr);
        RemoteTranscriptionProvider::overrideBaseURLForTesting(QStringLiteral("openai"), QUrl());
        RemoteTranscriptionProvider::overrideBaseURLForTesting(QStringLiteral("mistral"), QUrl());
        m_env.reset();
    }

    void recordingBecomesSpeakerLabelledRecordsThroughEachProviderStyle_data()
    {
        QTest::addColumn<int>("style");
        QTest::addColumn<bool>("caf");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<int>("blocks");
        // In blocks of at most 60 s with a 20 s search: 200 s makes five blocks, one more than run at
        // once; 130 s makes four.
        QTest::newRow("openai speaker, wav") << int(CloudTestPeer::Style::openAI) << false << 200 << 5;
        QTest::newRow("mistral speaker_id, caf") << int(CloudTestPeer::Style::mistral) << true << 130 << 4;
    }

    void recordingBecomesSpeakerLabelledRecordsThroughEachProviderStyle()
    {
        QFETCH(int, style);
        QFETCH(bool, caf);
        QFETCH(int, seconds);
        QFETCH(int, blocks);
        CloudTestPeer peer { CloudTestPeer::Style(style) };
        peer.holdEachUploadMs = 20;
        pointAt(peer);
        const RemoteTranscriptionModel model = shortBlockModel(style == int(CloudTestPeer::Style::openAI)
                ? RemoteTranscriptionModel::gpt4oTranscribeDiarize()
                : RemoteTranscriptionModel::voxtralSmallTranscribe(),
            60);
        RemoteTranscriptionEngine engine(model, m_api.get());

        const std::vector<float> audio = test::burstyAudio(seconds);
        const QString path
            = m_env->root() + (caf ? QStringLiteral("/rec.partial.caf") : QStringLiteral("/rec.wav"));
        if (caf) {
            test::writePartial(path, audio);
        } else {
            test::writeWav(path, audio, 16000, 2);
        }

        QList<double> progress;
        test::LogCapture log;
        auto run = engine.transcribe(path, [&](double v) { progress << v; });
        const EngineTranscript result = test::await(std::move(run));

        const auto uploads = peer.uploadsSnapshot();
        QCOMPARE(int(uploads.size()), blocks);
        QCOMPARE(result.records.size(), blocks);
        QVERIFY(peer.maxInFlight <= 4);
        QVERIFY(peer.maxInFlight >= 2);
        for (const auto& upload : uploads) {
            QCOMPARE(QString::fromStdString(upload.authorization), QStringLiteral("Bearer ") + kKey);
            QVERIFY(QString::fromStdString(upload.contentType)
                        .startsWith("multipart/form-data; boundary=velquin-"));
            QCOMPARE(QString::fromStdString(upload.fileContentType), QStringLiteral("audio/mp4"));
            QVERIFY(QString::fromStdString(upload.fileName).startsWith("block"));
            QCOMPARE(QString::fromStdString(upload.fields.size() ? upload.fields[0].second : std::string())
                         .isEmpty(),
                false);
        }

        // Times are on the recording's timeline; the blank segment of block 1 is dropped but the
        // next one keeps its own position as id.
        double previousEnd = 0;
        for (int i = 0; i < result.records.size(); ++i) {
            const TranscriptionResult& record = result.records[i];
            const double offset = result.speakerSpans->at(2 * i).start - 0.5;
            QVERIFY(offset >= previousEnd - 1e-6);
            QCOMPARE(record.segments.size(), 2);
            QCOMPARE(record.segments[0].id, 0);
            QCOMPARE(record.segments[1].id, i == 1 ? 2 : 1);
            QCOMPARE(record.segments[1].text, QStringLiteral("second of %1").arg(i));
            QCOMPARE(record.text, QStringLiteral("first of %1 second of %1").arg(i));
            QVERIFY(qAbs(record.segments[1].start - float(offset + 3.0)) < 1e-3);
            QVERIFY(record.timings.inputAudioSeconds <= 60);
            previousEnd = offset + record.timings.inputAudioSeconds;
        }
        QCOMPARE(result.speakerSpans->size(), 2 * blocks);
        QCOMPARE(result.speakerSpans->at(5).request, 2);
        QCOMPARE(result.speakerSpans->at(5).label, std::optional<QString>(QStringLiteral("B")));

        // Progress follows the finished blocks, never falls back and ends at the whole length.
        QCOMPARE(progress.size(), blocks);
        for (int i = 1; i < progress.size(); ++i)
            QVERIFY(progress[i] >= progress[i - 1]);
        QVERIFY(qAbs(progress.last() - 1.0) < 1e-9);

        QVERIFY(uploadFolders(tempDir()).isEmpty());
        for (const QString& line : log.messages())
            QVERIFY2(!line.contains(kKey), qPrintable(line));
        QVERIFY(log.messages().join('\n').contains(QStringLiteral("[Remote] %1 audio=%2s blocks=%3 upload=")
                                                       .arg(engine.modelName())
                                                       .arg(seconds)
                                                       .arg(blocks)));
    }

    void recordingBecomesSpeakerTurnsThroughTheService()
    {
        // The whole road: the service loads the selected cloud model, the engine cuts, encodes and
        // uploads, and the speaker step (this build has no diarisation engine) falls back to the
        // provider's own labels.
        CloudTestPeer peer { CloudTestPeer::Style::openAI };
        pointAt(peer);
        RemoteTranscriptionEngine engine(RemoteTranscriptionModel::gpt4oTranscribeDiarize(), m_api.get());
        test::FakeWhisperModelRepository repository;
        repository.add(engine.modelName(), false, true);
        Defaults defaults(m_env->configHome() + QStringLiteral("/defaults.json"));
        AsyncLock lock;
        TranscriptionService::Dependencies deps;
        deps.engines = [&engine] { return QList<TranscriptionEngine*> { &engine }; };
        deps.defaults = &defaults;
        deps.lock = &lock;
        TranscriptionService service(repository, deps);
        const QString path = m_env->root() + QStringLiteral("/meeting.wav");
        test::writeWav(path, test::burstyAudio(20));
        test::LogCapture log;
        auto run = service.transcribe(path, {});
        const TranscriptionOutcome outcome = test::await(std::move(run));
        QCOMPARE(outcome.modelUsed, QStringLiteral("openai:gpt-4o-transcribe-diarize"));
        QVERIFY(outcome.speakers);
        QCOMPARE(outcome.speakerCount, std::optional<int>(2));
        QCOMPARE(outcome.speakers->turns.size(), 2);
        QCOMPARE(outcome.speakers->turns[0].text, QStringLiteral("first of 0"));
        QCOMPARE(outcome.speakers->turns[1].start, 3.0);
        QVERIFY(outcome.combinedText.contains(QStringLiteral("first of 0")));
        QVERIFY(outcome.combinedText.contains(QStringLiteral("second of 0")));
        QVERIFY(outcome.combinedText != QStringLiteral("first of 0 second of 0"));
        QVERIFY(repository.calls.contains(QStringLiteral("mark openai:gpt-4o-transcribe-diarize 0")));
        QVERIFY(log.messages().join('\n').contains("using the model's own speaker labels"));
        QVERIFY(uploadFolders(tempDir()).isEmpty());
    }

    // Each bad time is mended on its own segment: the good segments around it keep their times,
    // and the block's segments come out in time order.
    void providerTimesStayInsideTheBlockAndInOrder()
    {
        CloudTestPeer peer;
        pointAt(peer);
        peer.script.push_back({ 200, R"({"segments": [
            {"start": 54.8, "end": 79.8, "text": "past the end", "speaker": "B"},
            {"start": -1.0, "end": 2.0, "text": "before the start", "speaker": "A"},
            {"start": 2.5, "end": 4.0, "text": "good", "speaker": "B"},
            {"start": 6.0, "end": 4.0, "text": "reversed", "speaker": "B"},
            {"start": 3.0, "end": 5.0, "text": "back in time", "speaker": "A"}]})",
            {} });
        RemoteTranscriptionEngine engine(RemoteTranscriptionModel::gpt4oTranscribeDiarize(), m_api.get());
        const QString path = m_env->root() + QStringLiteral("/ten.wav");
        test::writeWav(path, test::burstyAudio(10));
        auto run = engine.transcribe(path, {});
        const EngineTranscript result = test::await(std::move(run));
        QCOMPARE(result.records.size(), 1);
        const double length = result.records[0].timings.inputAudioSeconds;
        QVERIFY(qAbs(length - 10.0) < 0.1);
        struct Expected
        {
            const char* text;
            int id;
            double start;
            double end;
        };
        const QList<Expected> expected { { "before the start", 1, 0, 2 }, { "good", 2, 2.5, 4 },
            { "back in time", 4, 3, 5 }, { "reversed", 3, 4, 6 }, { "past the end", 0, length, length } };
        const QList<TranscriptionSegment>& segments = result.records[0].segments;
        QCOMPARE(segments.size(), expected.size());
        QVERIFY(result.speakerSpans.has_value());
        QCOMPARE(result.speakerSpans->size(), expected.size());
        for (int i = 0; i < expected.size(); ++i) {
            QVERIFY2(segments[i].text == QLatin1String(expected[i].text) && segments[i].id == expected[i].id
                    && qAbs(segments[i].start - expected[i].start) < 1e-3
                    && qAbs(segments[i].end - expected[i].end) < 1e-3,
                qPrintable(QStringLiteral("%1 (%2): %3-%4")
                               .arg(segments[i].text)
                               .arg(segments[i].id)
                               .arg(segments[i].start)
                               .arg(segments[i].end)));
            const ProviderSpeakerSpan& span = result.speakerSpans->at(i);
            QCOMPARE(span.text, segments[i].text);
            QVERIFY(qAbs(span.start - expected[i].start) < 1e-3 && qAbs(span.end - expected[i].end) < 1e-3);
        }
    }

    void cancellingStopsTheUploadsAndRemovesTheBlocks()
    {
        CloudTestPeer peer;
        peer.holdUploads = true;
        pointAt(peer);
        RemoteTranscriptionEngine engine(
            shortBlockModel(RemoteTranscriptionModel::gptTranscribe(), 60), m_api.get());
        const QString path = m_env->root() + QStringLiteral("/rec.wav");
        test::writeWav(path, test::burstyAudio(130));
        std::stop_source stop;
        bool cancelled = false;
        bool finished = false;
        auto run = [&]() -> QCoro::Task<void> {
            try {
                // Named first: GCC 12 mishandles temporaries passed to a coroutine from a coroutine.
                const std::stop_token token = stop.get_token();
                const ProgressCallback none;
                auto transcribing = engine.transcribe(path, none, token);
                co_await std::move(transcribing);
            } catch (const CancellationError&) {
                cancelled = true;
            }
            finished = true;
        };
        auto task = run();
        // All four blocks in flight, each held by the peer.
        QTRY_COMPARE_WITH_TIMEOUT(int(peer.requestCount), 4, 20000);
        // The sweep at start never takes the blocks of a job that is still running.
        QCOMPARE(RemoteTranscriptionEngine::removeAbandonedUploadFolders(), 0);
        QCOMPARE(uploadFolders(tempDir()).size(), 1);
        stop.request_stop();
        QTRY_VERIFY_WITH_TIMEOUT(finished, 5000);
        QVERIFY(cancelled);
        QVERIFY(uploadFolders(tempDir()).isEmpty());
        peer.releaseSlowAnswers();
    }

    // A job killed mid-upload leaves its folder, with its lock file no longer held: the next start
    // removes it, and leaves alone what is not such a folder.
    void foldersOfKilledJobsAreSweptAtStart()
    {
        const QString killed
            = tempDir() + QLatin1Char('/') + RemoteTranscriptionEngine::uploadFolderPrefix() + "A";
        test::writeFile(killed + QStringLiteral("/.lock"), {});
        test::writeFile(killed + QStringLiteral("/block0.m4a"), "meeting");
        const QString settingUp
            = tempDir() + QLatin1Char('/') + RemoteTranscriptionEngine::uploadFolderPrefix() + "B";
        QVERIFY(QDir().mkpath(settingUp)); // just created, no lock file yet
        const QString notAFolder
            = tempDir() + QLatin1Char('/') + RemoteTranscriptionEngine::uploadFolderPrefix() + "C";
        test::writeFile(notAFolder, "x");
        const QString elsewhere = tempDir() + QStringLiteral("/Other-A");
        QVERIFY(QDir().mkpath(elsewhere));

        QCOMPARE(RemoteTranscriptionEngine::removeAbandonedUploadFolders(), 1);
        QVERIFY(!QFileInfo::exists(killed));
        QVERIFY(QFileInfo(settingUp).isDir());
        QVERIFY(QFileInfo(notAFolder).isFile());
        QVERIFY(QFileInfo(elsewhere).isDir());
        QDir(settingUp).removeRecursively();
        QFile::remove(notAFolder);
    }

    void uploadBlocksAreAacAt16kHzMono()
    {
        const QString path = m_env->root() + QStringLiteral("/rec.wav");
        test::writeWav(path, test::burstyAudio(130), 16000, 1);
        const QString folder = m_env->root() + QStringLiteral("/blocks");
        QVERIFY(QDir().mkpath(folder));
        // 2,080,000 samples in blocks of at most 60 s with a 20 s search: four blocks.
        const auto prepared = RemoteTranscriptionEngine::prepareBlocks(path, 60, folder);
        QCOMPARE(prepared.blocks.size(), 4);
        QCOMPARE(prepared.seconds, 130.0);
        double total = 0;
        for (const auto& block : prepared.blocks) {
            QCOMPARE(block.file, folder + QStringLiteral("/block%1.m4a").arg(block.index));
            QCOMPARE(block.offset, total);
            total += block.duration;
            QVERIFY(block.duration <= 60);
            const Probe p = probe(block.file);
            QVERIFY(p.aac);
            QCOMPARE(p.rate, 16000);
            QCOMPARE(p.channels, 1);
            QVERIFY2(qAbs(p.seconds - block.duration) < 0.1, qPrintable(QString::number(p.seconds)));
            QVERIFY2(block.bytes > 2500 * block.duration && block.bytes < 6000 * block.duration,
                qPrintable(QStringLiteral("%1 bytes for %2 s").arg(block.bytes).arg(block.duration)));
        }
        QCOMPARE(total, 130.0);
        // The same cuts as splitting the samples in memory.
        const std::vector<float> samples = AudioFileLoader::load(path, AudioFileLoader::ChannelMix::Sum);
        const QList<SampleRange> ranges = splitAudioIntoBlocks(samples, 16000, 60, 20);
        QCOMPARE(ranges.size(), 4);
        for (int i = 0; i < ranges.size(); ++i)
            QCOMPARE(prepared.blocks[i].offset, double(ranges[i].start) / 16000);
    }

    void unreadableRecordingLeavesNoFolder()
    {
        CloudTestPeer peer;
        pointAt(peer);
        RemoteTranscriptionEngine engine(RemoteTranscriptionModel::gptTranscribe(), m_api.get());
        const QString path = m_env->root() + QStringLiteral("/broken.wav");
        test::writeFile(path, QByteArray("RIFF\x10\0\0\0WAVEjunk"));
        auto run = engine.transcribe(path, {});
        QVERIFY_THROWS_EXCEPTION(AudioFileError, test::await(std::move(run)));
        QVERIFY(uploadFolders(tempDir()).isEmpty());
        QCOMPARE(int(peer.requestCount), 0);
    }

    void textOnlyModelHasNoSpansAndOneSegmentPerBlock()
    {
        CloudTestPeer peer(CloudTestPeer::Style::textOnly);
        pointAt(peer);
        RemoteTranscriptionEngine engine(RemoteTranscriptionModel::gptTranscribe(), m_api.get());
        const QString path = m_env->root() + QStringLiteral("/short.wav");
        test::writeWav(path, test::burstyAudio(3));
        QList<double> progress;
        auto run = engine.transcribe(path, [&](double v) { progress << v; });
        const EngineTranscript result = test::await(std::move(run));
        QCOMPARE(result.records.size(), 1);
        QVERIFY(!result.speakerSpans);
        QCOMPARE(result.records[0].text, QStringLiteral("words of block 0"));
        QCOMPARE(result.records[0].segments.size(), 1);
        QCOMPARE(result.records[0].segments[0].end, 3.0f);
        QCOMPARE(progress, QList<double> { 1.0 });
        const auto uploads = peer.uploadsSnapshot();
        QCOMPARE(uploads.size(), size_t(1));
        QCOMPARE(QString::fromStdString(uploads[0].fileName), QStringLiteral("block0.m4a"));
        QCOMPARE(uploads[0].fields.size(), size_t(2));

        // Under a second, progress reports the seconds themselves.
        test::writeWav(path, test::burstyAudio(0.5));
        progress.clear();
        auto shortRun = engine.transcribe(path, [&](double v) { progress << v; });
        test::await(std::move(shortRun));
        QCOMPARE(progress, QList<double> { 0.5 });
    }

    void failedUploadEndsTheRunAndRemovesTheBlocks_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("requests");
        QTest::newRow("401") << 401 << R"({"error": {"message": "Incorrect API key provided"}})"
                             << "OpenAI rejected the API key: Incorrect API key provided" << 1;
        QTest::newRow("quota") << 429
                               << R"({"error": {"message": "Out of credit", "code": "insufficient_quota"}})"
                               << "OpenAI refused the request for lack of credit: Out of credit" << 1;
        QTest::newRow("413") << 413 << R"({"error": {"message": "Request too large", "code": 413}})"
                             << "OpenAI returned HTTP 413: Request too large" << 1;
        QTest::newRow("malformed") << 200 << R"({"text": )"
                                   << "Unexpected response from OpenAI: " << 1;
        QTest::newRow("numeric speaker")
            << 200 << R"({"segments": [{"start": 0, "end": 1, "text": "x", "speaker": 3}]})"
            << "Unexpected response from OpenAI: " << 1;
        // A 200 without a text or a segment is no transcript, not an empty one.
        for (const char* body :
            { "{}", R"({"text": null})", R"({"segments": []})", R"({"text": null, "segments": null})" })
            QTest::newRow(body) << 200 << body
                                << "Unexpected response from OpenAI: the answer holds no transcript" << 1;
        QTest::newRow("200 with an error")
            << 200 << "{\"error\": {\"message\": \"upstream failed for " + kKey + "\", \"code\": 502}}"
            << "Unexpected response from OpenAI: the answer holds no transcript (upstream failed for "
               "[redacted])"
            << 1;
        QTest::newRow("5xx four times") << 500 << R"({"detail": "upstream down"})"
                                        << "OpenAI returned HTTP 500: upstream down" << 4;
        // A peer that echoes the request must not put the key into the error, the logs or the store.
        const QString echoed = QStringLiteral("Invalid Authorization header 'Bearer ") + kKey + "'";
        QTest::newRow("401 echoes the key")
            << 401 << "{\"error\": {\"message\": \"" + echoed + "\"}}"
            << "OpenAI rejected the API key: Invalid Authorization header 'Bearer [redacted]'" << 1;
        QTest::newRow("400 page echoes the key")
            << 400 << "<html>" + echoed + "</html>"
            << "OpenAI returned HTTP 400: <html>Invalid Authorization header 'Bearer [redacted]'</html>" << 1;
        QTest::newRow("500 echoes the key")
            << 500 << "{\"detail\": \"" + echoed + "\"}"
            << "OpenAI returned HTTP 500: Invalid Authorization header 'Bearer [redacted]'" << 4;
    }

    void failedUploadEndsTheRunAndRemovesTheBlocks()
    {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, message);
        QFETCH(int, requests);
        CloudTestPeer peer;
        pointAt(peer);
        for (int i = 0; i < 4; ++i)
            peer.script.push_back({ status, body.toStdString(), {} });
        RemoteTranscriptionEngine engine(RemoteTranscriptionModel::gpt4oTranscribeDiarize(), m_api.get());
        const QString path = m_env->root() + QStringLiteral("/short.wav");
        test::writeWav(path, test::burstyAudio(2));
        test::LogCapture log;
        try {
            auto run = engine.transcribe(path, {});
            test::await(std::move(run));
            QFAIL("the run succeeded");
        } catch (const RemoteTranscriptionError& error) {
            QVERIFY2(error.errorDescription().startsWith(message), qPrintable(error.errorDescription()));
            QVERIFY(!error.errorDescription().contains(kKey));
        }
        QCOMPARE(int(peer.uploadsSnapshot().size()), requests);
        QCOMPARE(m_waits.size(), requests - 1);
        QVERIFY(uploadFolders(tempDir()).isEmpty());
        for (const QString& line : log.messages())
            QVERIFY(!line.contains(kKey));
    }

    void retriesWaitAsTheServerAsks_data()
    {
        QTest::addColumn<QString>("retryAfter");
        QTest::addColumn<double>("low");
        QTest::addColumn<double>("high");
        QTest::newRow("60 is honoured") << "60" << 60.0 << 60.0;
        QTest::newRow("1 is below the back-off") << "1" << 2.0 << 3.0;
        // 39.7 s from the arrival: rounded up, never a retry before the date.
        QTest::newRow("an HTTP date is read") << "Wed, 21 Oct 2026 07:28:40 GMT" << 40.0 << 40.0;
        QTest::newRow("a past date is no wait") << "Wed, 21 Oct 2015 07:28:00 GMT" << 2.0 << 3.0;
        QTest::newRow("a unit does not read") << "30s" << 2.0 << 3.0;
    }

    void retriesWaitAsTheServerAsks()
    {
        QFETCH(QString, retryAfter);
        QFETCH(double, low);
        QFETCH(double, high);
        CloudTestPeer peer;
        pointAt(peer);
        peer.script.push_back({ 503, R"({"error": {"message": "busy"}})", retryAfter.toStdString() });
        m_api->setClock([] { return arrival(); });
        RemoteTranscriptionModel model = RemoteTranscriptionModel::gpt4oTranscribeDiarize();
        auto run = m_api->transcribeBlock(QByteArray(100, 'a'), QStringLiteral("block0.m4a"), model, kKey);
        const RemoteBlockTranscript answer = test::await(std::move(run));
        QCOMPARE(answer.segments.size(), 2);
        QCOMPARE(m_waits.size(), 1);
        QVERIFY2(m_waits[0] >= low && m_waits[0] <= high, qPrintable(QString::number(m_waits[0])));
    }

    void longWaitsFailSayingWhenToTryAgain_data()
    {
        QTest::addColumn<QString>("retryAfter");
        QTest::addColumn<QString>("advice");
        const auto at = [](int hour, int minute) {
            return QDateTime(QDate(2026, 10, 21), QTime(hour, minute), Qt::UTC)
                .toLocalTime()
                .toString(QStringLiteral("HH:mm"));
        };
        QTest::newRow("120 s") << "120"
                               << "about 2 minutes; try again after " + at(7, 30);
        QTest::newRow("an hour by date") << "Wed, 21 Oct 2026 08:28:00 GMT"
                                         << "about 60 minutes; try again after " + at(8, 28);
    }

    void longWaitsFailSayingWhenToTryAgain()
    {
        QFETCH(QString, retryAfter);
        QFETCH(QString, advice);
        CloudTestPeer peer;
        pointAt(peer);
        peer.script.push_back({ 429, R"({"error": {"message": "slow down"}})", retryAfter.toStdString() });
        m_api->setClock([] { return arrival(); });
        auto run = m_api->transcribeBlock(QByteArray(100, 'a'), QStringLiteral("block0.m4a"),
            RemoteTranscriptionModel::gptTranscribe(), kKey);
        try {
            test::await(std::move(run));
            QFAIL("the upload waited and succeeded");
        } catch (const RemoteTranscriptionError& error) {
            QCOMPARE(error.errorCase(), RemoteTranscriptionError::Case::rejected);
            QCOMPARE(error.status(), 429);
            QCOMPARE(error.errorDescription(),
                "OpenAI returned HTTP 429: slow down (it asks to wait " + advice + QLatin1Char(')'));
        }
        QCOMPARE(int(peer.requestCount), 1);
        QVERIFY(m_waits.isEmpty());
    }

    void backOffGrowsAndRateLimitsRetry()
    {
        for (int retry = 1; retry <= 3; ++retry) {
            const double d = OpenAITranscriptionAPI::backoffDelay(retry, std::nullopt);
            QVERIFY(d >= std::pow(2, retry) && d <= std::pow(2, retry) + 1);
        }
        CloudTestPeer peer;
        pointAt(peer);
        peer.script.push_back(
            { 429, R"({"error": {"message": "slow down", "code": "rate_limit_exceeded"}})", {} });
        peer.script.push_back({ 500, R"(oops)", {} });
        auto run = m_api->transcribeBlock(QByteArray(10, 'a'), QStringLiteral("block0.m4a"),
            RemoteTranscriptionModel::gptTranscribe(), kKey);
        test::await(std::move(run));
        QCOMPARE(m_waits.size(), 2);
        QVERIFY(m_waits[0] >= 2 && m_waits[0] <= 3);
        QVERIFY(m_waits[1] >= 4 && m_waits[1] <= 5);
    }

    void droppedAnswerIsRetried()
    {
        CloudTestPeer peer;
        peer.dropUploads = 2;
        pointAt(peer);
        auto run = m_api->transcribeBlock(QByteArray(10, 'a'), QStringLiteral("block0.m4a"),
            RemoteTranscriptionModel::gpt4oTranscribeDiarize(), kKey);
        const RemoteBlockTranscript answer = test::await(std::move(run));
        QCOMPARE(answer.segments.size(), 2);
        QCOMPARE(int(peer.requestCount), 3);
        QCOMPARE(m_waits.size(), 2);
    }

    void silentProviderIsNotSentTheUploadAgain()
    {
        // The provider takes the whole upload and never answers: one idle limit, not four.
        CloudTestPeer peer;
        peer.holdUploads = true;
        pointAt(peer);
        m_api->setUploadTimeouts({ std::chrono::seconds(2), std::chrono::seconds(30) });
        auto run = m_api->transcribeBlock(QByteArray(100, 'a'), QStringLiteral("block0.m4a"),
            RemoteTranscriptionModel::gptTranscribe(), kKey);
        try {
            test::await(std::move(run));
            QFAIL("answered");
        } catch (const RemoteTransferError& error) {
            QCOMPARE(error.kind(), RemoteTransferError::Kind::timedOut);
            QCOMPARE(error.errorDescription(),
                QStringLiteral("OpenAI took the upload but sent no answer within 2 seconds."));
        }
        QCOMPARE(int(peer.requestCount), 1);
        QVERIFY(m_waits.isEmpty());
        peer.releaseSlowAnswers();
    }

    void refusedConnectionIsRetriedThenReported()
    {
        int port = 0;
        {
            CloudTestPeer gone;
            port = gone.port();
        }
        QVERIFY(RemoteTranscriptionProvider::overrideBaseURLForTesting(
            QStringLiteral("openai"), QUrl(QStringLiteral("http://127.0.0.1:%1/v1").arg(port))));
        auto run = m_api->transcribeBlock(QByteArray(10, 'a'), QStringLiteral("block0.m4a"),
            RemoteTranscriptionModel::gptTranscribe(), kKey);
        QVERIFY_THROWS_EXCEPTION(RemoteTransferError, test::await(std::move(run)));
        QCOMPARE(m_waits.size(), 3);
    }

    void uploadLimitIsTwentyFiveMillionBytes()
    {
        CloudTestPeer peer;
        pointAt(peer);
        auto refused = m_api->transcribeBlock(QByteArray(25'000'001, 'a'), QStringLiteral("block0.m4a"),
            RemoteTranscriptionModel::gptTranscribe(), kKey);
        try {
            test::await(std::move(refused));
            QFAIL("sent");
        } catch (const RemoteTranscriptionError& error) {
            QCOMPARE(error.errorCase(), RemoteTranscriptionError::Case::uploadTooLarge);
        }
        QCOMPARE(int(peer.requestCount), 0);
        auto sent = m_api->transcribeBlock(QByteArray(25'000'000, 'a'), QStringLiteral("block0.m4a"),
            RemoteTranscriptionModel::gptTranscribe(), kKey);
        test::await(std::move(sent));
        QCOMPARE(int(peer.requestCount), 1);
    }

    void missingOrBlankKey()
    {
        RemoteTranscriptionEngine engine(RemoteTranscriptionModel::gptTranscribe(), m_api.get());
        const QString path = m_env->root() + QStringLiteral("/short.wav");
        test::writeWav(path, test::burstyAudio(1));
        m_keychain.items.insert(
            RemoteTranscriptionProvider::openAI().keychainAccount(), QStringLiteral("  \n"));
        // The item exists, so loading succeeds; a blank key is no key for use.
        test::await(engine.load());
        QVERIFY(engine.isLoaded());
        auto run = engine.transcribe(path, {});
        try {
            test::await(std::move(run));
            QFAIL("ran without a key");
        } catch (const RemoteTranscriptionError& error) {
            QCOMPARE(error.errorDescription(),
                QStringLiteral("No OpenAI API key. Add one in Settings \u2192 Transcription."));
        }
        m_keychain.items.clear();
        QVERIFY_THROWS_EXCEPTION(RemoteTranscriptionError, test::await(engine.load()));
        QVERIFY_THROWS_EXCEPTION(RemoteTranscriptionError, test::await(engine.download({})));

        // A keychain that cannot be read is reported as such, not as a missing key.
        m_keychain.items.insert(RemoteTranscriptionProvider::openAI().keychainAccount(), kKey);
        m_keychain.failRetrieve = true;
        QVERIFY_THROWS_EXCEPTION(KeychainError, test::await(engine.transcribe(path, {})));
        QVERIFY_THROWS_EXCEPTION(KeychainError, test::await(engine.download({})));
        QVERIFY(m_keychain.retrieveCount >= 2);
        m_keychain.failRetrieve = false;
    }

    void savingAKeyVerifiesItFirst()
    {
        CloudTestPeer peer;
        pointAt(peer);
        RemoteTranscriptionEngine engine(RemoteTranscriptionModel::voxtralSmallTranscribe(), m_api.get());
        const QString account = RemoteTranscriptionProvider::mistral().keychainAccount();
        test::await(engine.saveAPIKey(QStringLiteral("  new-key\n")));
        QCOMPARE(m_keychain.items.value(account), QStringLiteral("new-key"));
        QCOMPARE(RemoteTranscriptionProvider::mistral().storedAPIKey(),
            std::optional<QString>(QStringLiteral("new-key")));
        QCOMPARE(peer.checkAuthorizations.back(), std::string("Bearer new-key"));

        peer.modelCheckStatus = 401;
        peer.modelCheckBody = R"({"message": "Unauthorized", "detail": "bad key"})";
        QVERIFY_THROWS_EXCEPTION(
            RemoteTranscriptionError, test::await(engine.saveAPIKey(QStringLiteral("wrong"))));
        QCOMPARE(m_keychain.items.value(account), QStringLiteral("new-key"));

        peer.modelCheckStatus = 404;
        try {
            test::await(engine.saveAPIKey(QStringLiteral("other")));
            QFAIL("stored");
        } catch (const RemoteTranscriptionError& error) {
            QVERIFY(error.errorDescription().endsWith(" to this API key."));
        }
        peer.modelCheckStatus = 201;
        QVERIFY_THROWS_EXCEPTION(
            RemoteTranscriptionError, test::await(engine.saveAPIKey(QStringLiteral("other"))));
        QCOMPARE(m_keychain.items.value(account), QStringLiteral("new-key"));
    }

    void errorTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const QByteArray longBody(400, 'x');
        QByteArray cutInsideCharacter(299, 'a');
        cutInsideCharacter += "\xc3\xa9tail"; // the 300th byte is the first of a two-byte character
        auto mapped = [](int status, const QByteArray& body) {
            return OpenAITranscriptionAPI::mapError(status, body, QStringLiteral("OpenAI"), kKey)
                .errorDescription();
        };
        QTest::newRow("plain text cut at 300 bytes")
            << mapped(500, longBody) << QStringLiteral("OpenAI returned HTTP 500: ") + QString(300, 'x');
        QTest::newRow("empty body") << mapped(502, {}) << "OpenAI returned HTTP 502: ";
        // Cuts fall between characters, never through one.
        QTest::newRow("cut before a character")
            << mapped(500, cutInsideCharacter) << "OpenAI returned HTTP 500: " + QString(299, 'a');
        const QString cyrillic = QStringLiteral("a") + QString(200, QChar(0x0436)); // 401 bytes
        QTest::newRow("non-ASCII message") << mapped(500, cyrillic.toUtf8())
                                           << "OpenAI returned HTTP 500: " + cyrillic.left(150); // 299 bytes
        QTest::newRow("not UTF-8") << mapped(500, QByteArray("\xff\xfe broken"))
                                   << "OpenAI returned HTTP 500: no details";
        // The key is taken out of the whole body before the cut: one that straddles it leaves no part.
        const QByteArray straddling = QByteArray(290, 'x') + kKey.toUtf8() + QByteArray(50, 'y');
        QTest::newRow("key across the cut")
            << mapped(500, straddling) << "OpenAI returned HTTP 500: " + QString(290, 'x') + "[redacted]";
        // A proxy's error page gives its title, not its markup.
        QTest::newRow("HTML page") << mapped(502,
            "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title> 502 Bad Gateway </title>"
            "<style>body{font-family:sans-serif}</style></head><body><h1>Bad Gateway</h1>"
                + QByteArray(400, ' ') + "</body></html>")
                                   << "OpenAI returned HTTP 502: 502 Bad Gateway";
        QTest::newRow("HTML page with a heading only") << mapped(
            503, "<html><body><h1>Service Unavailable</h1><p>" + QByteArray(400, '.') + "</p></body></html>")
                                                       << "OpenAI returned HTTP 503: Service Unavailable";
        // A provider's own message is cut like a raw body, after the key is taken out.
        const QString longMessage = QString(2 * 1024 * 1024, QChar(0x0436));
        QTest::newRow("long JSON message")
            << mapped(400, R"({"error": {"message": ")" + longMessage.toUtf8() + R"("}})")
            << "OpenAI returned HTTP 400: " + longMessage.left(150);
        QTest::newRow("long detail with the key")
            << mapped(422,
                   R"({"detail": ")" + QByteArray(290, 'x') + kKey.toUtf8() + QByteArray(400, 'y') + R"("})")
            << "OpenAI returned HTTP 422: " + QString(290, 'x') + "[redacted]";
        QTest::newRow("detail at the top")
            << mapped(400, R"({"detail": "bad form"})") << "OpenAI returned HTTP 400: bad form";
        QTest::newRow("403") << mapped(403, R"({"error": {"message": "no"}})")
                             << "OpenAI rejected the API key: no";
        QTest::newRow("quota by type")
            << mapped(429, R"({"error": {"message": "m", "type": "insufficient_quota"}})")
            << "OpenAI refused the request for lack of credit: m";
        QTest::newRow("credit code") << mapped(429, R"({"message": "m", "code": "credit_balance_exhausted"})")
                                     << "OpenAI refused the request for lack of credit: m";
        QTest::newRow("429 other") << mapped(429, R"({"error": {"message": "m", "code": "rate_limit"}})")
                                   << "OpenAI returned HTTP 429: m";
        QTest::newRow("rejected")
            << RemoteTranscriptionError::rejected("OpenAI", 500, "no details").errorDescription()
            << "OpenAI returned HTTP 500: no details";
        QTest::newRow("25 MB") << RemoteTranscriptionError::uploadTooLarge(25'999'999).errorDescription()
                               << "An audio block came to 25 MB, over the 25 MB upload limit.";
        QTest::newRow("26 MB") << RemoteTranscriptionError::uploadTooLarge(26'000'000).errorDescription()
                               << "An audio block came to 26 MB, over the 25 MB upload limit.";
        QTest::newRow("unavailable")
            << RemoteTranscriptionError::modelUnavailable("Mistral", "m").errorDescription()
            << "Mistral does not offer m to this API key.";
    }

    void errorTexts()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(text, expected);
    }

    void answersDecode_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("segments");
        QTest::newRow("segments only") << QByteArray(
            R"({"segments": [{"start": 0, "end": 1, "text": "a"}, {"start": 1, "end": 2, "text": "b"}]})")
                                       << "a b" << 2;
        QTest::newRow("empty text") << QByteArray(R"({"text": "", "segments": null})") << "" << 0;
        QTest::newRow("empty text wins")
            << QByteArray(R"({"text": "", "segments": [{"start": 0, "end": 1, "text": "a"}]})") << "" << 1;
    }

    void answersDecode()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, text);
        QFETCH(int, segments);
        const RemoteBlockTranscript t
            = OpenAITranscriptionAPI::decodeTranscript(body, QStringLiteral("OpenAI"));
        QCOMPARE(t.text, text);
        QCOMPARE(t.segments.size(), segments);
    }

    void multipartBodyLayout()
    {
        const QByteArray body = OpenAITranscriptionAPI::multipartBody(
            "velquin-B", RemoteTranscriptionModel::gptTranscribe(), QStringLiteral("block0.m4a"), "AUDIO");
        QCOMPARE(body,
            QByteArray(
                "--velquin-B\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\ngpt-transcribe\r\n"
                "--velquin-B\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n"
                "--velquin-B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"block0.m4a\"\r\n"
                "Content-Type: audio/mp4\r\n\r\nAUDIO\r\n--velquin-B--\r\n"));
    }

    void catalogueKeys()
    {
        QCOMPARE(RemoteTranscriptionModel::voxtralSmallTranscribe().key(),
            QStringLiteral("mistral:voxtral-small-transcribe-3"));
        QCOMPARE(RemoteTranscriptionModel::gpt4oTranscribeDiarize().key(),
            QStringLiteral("openai:gpt-4o-transcribe-diarize"));
        QCOMPARE(RemoteTranscriptionModel::gptTranscribe().key(), QStringLiteral("openai:gpt-transcribe"));
        QCOMPARE(RemoteTranscriptionProvider::openAI().keychainAccount(),
            QStringLiteral("com.velquin.transcription.openai_api_key"));
    }

    void onlyLoopbackAddressesReplaceTheRealOnes()
    {
        QVERIFY(!RemoteTranscriptionProvider::overrideBaseURLForTesting(
            QStringLiteral("openai"), QUrl(QStringLiteral("http://example.com/v1"))));
        QCOMPARE(
            RemoteTranscriptionProvider::openAI().baseURL, QUrl(QStringLiteral("https://api.openai.com/v1")));
        QCOMPARE(RemoteTranscriptionProvider::mistral().baseURL.scheme(), QStringLiteral("https"));
        // The shared client is one, and goes with the application (the leak check sees to that).
        QCOMPARE(&OpenAITranscriptionAPI::shared(), &OpenAITranscriptionAPI::shared());
    }
};

QTEST_GUILESS_MAIN(TestCloudTranscription)
#include "TestCloudTranscription.moc"
