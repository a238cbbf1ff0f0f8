#include "Platform/Defaults.h"
#include "Platform/Paths.h"
#include "Processing/CloudProcessingService.h"
#include "Processing/ProcessingCoordinator.h"
#include "Transcription/RemoteTranscriptionEngine.h"
#include "Transcription/TranscriptionError.h"

#include "../Transcription/TranscriptionTestSupport.h"
#include "LogCapture.h"
#include "ProcessingRig.h"
#include "RelayTestPeer.h"
#include "TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

using namespace velquin;
using velquin::test::burstyAudio;
using velquin::test::LogCapture;
using velquin::test::RelayTestPeer;
using velquin::test::Rig;
using velquin::test::TestEnvironment;
using velquin::test::writeWav;
using namespace std::chrono_literals;
using Kind = CloudProcessingServiceType::JobKind;
using Reply = RelayTestPeer::Reply;

namespace {

CloudProcessingService::Settings fastSettings(const QString& url)
{
    CloudProcessingService::Settings settings;
    settings.baseURL = QUrl(url);
    settings.pollInterval = 10ms;
    settings.pollDeadline = 1200ms;
    settings.statusTimeout = 400ms;
    settings.createTimeout = 2000ms;
    return settings;
}

// The upload copies and job folders left in the private temporary folder.
QStringList uploadCopies()
{
    const QDir folder(paths::privateTemporaryDirectory());
    return folder.entryList({ QStringLiteral("upload-*") }, QDir::Files)
        + folder.entryList({ RemoteTranscriptionEngine::uploadFolderPrefix() + QLatin1Char('*') },
            QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
}

// What a call ends in: "ok <transcript>|<summary>", or the error's text.
QString outcome(CloudProcessingService& service, std::optional<QString> audio,
    std::optional<QString> transcript, Kind kind)
{
    try {
        const auto answer
            = test::await(service.process(audio, transcript, kind, QStringLiteral("Standup"), 12.5));
        return QStringLiteral("ok ") + answer.transcript.value_or(QStringLiteral("<none>")) + QLatin1Char('|')
            + answer.summary;
    } catch (const CancellationError&) {
        return QStringLiteral("cancelled");
    } catch (const CloudTransferError& error) {
        return QStringLiteral("transfer: ") + error.errorDescription();
    } catch (const Error& error) {
        return error.errorDescription();
    }
}

} // namespace

class TestCloudRelay : public QObject
{
    Q_OBJECT

private slots:
    void transcriptionJobUploadsAnOpusCopyAndPolls()
    {
        TestEnvironment env;
        Defaults defaults(env.configHome() + QStringLiteral("/defaults.json"));
        const QString audio = env.root() + QStringLiteral("/rec_1.wav");
        writeWav(audio, burstyAudio(1.0));
        RelayTestPeer peer;
        peer.script(RelayTestPeer::json("{\"ok\": true, \"job_id\": \"j-42\"}"),
            { RelayTestPeer::json("{\"ok\": true, \"status\": \"queued\", \"queue_position\": 2}"),
                // Positions that are no small whole number are not shown.
                RelayTestPeer::json("{\"ok\": true, \"status\": \"queued\", \"queue_position\": 1e300}"),
                RelayTestPeer::json("{\"ok\": true, \"status\": \"queued\", \"queue_position\": -3}"),
                RelayTestPeer::json("{\"ok\": true, \"status\": \"queued\", \"queue_position\": 1.5}"),
                RelayTestPeer::json("{\"ok\": true, \"status\": \"queued\", \"queue_position\": 2}"),
                RelayTestPeer::json("{\"ok\": true, \"status\": \"queued\", \"queue_position\": 1}"),
                RelayTestPeer::json("{\"ok\": true, \"status\": \"processing\"}"),
                RelayTestPeer::json("{\"ok\": true, \"status\": \"processing\"}"),
                RelayTestPeer::json("{\"ok\": true, \"status\": \"done\", \"transcript\": \"Hello "
                                    "<b>there</b>\", \"summary\": \"# Minutes\"}") });
        CloudProcessingService service(fastSettings(peer.relayUrl()), defaults);
        LogCapture log;
        QCOMPARE(outcome(service, audio, std::nullopt, Kind::transcribeAndSummarize),
            QStringLiteral("ok Hello <b>there</b>|# Minutes"));

        const auto upload = peer.uploads().value(0);
        QCOMPARE(upload.fields.keys(), (QStringList { QStringLiteral("kind"), QStringLiteral("meta") }));
        QCOMPARE(upload.fields.value(QStringLiteral("kind")), QByteArray("transcribe+summarize"));
        QCOMPARE(upload.fields.value(QStringLiteral("meta")),
            QByteArray("{\"app_name\":\"Standup\",\"duration\":12.5}"));
        QVERIFY(upload.audioFileName.startsWith(QLatin1String("upload-"))
            && upload.audioFileName.endsWith(QLatin1String(".opus.caf")));
        QCOMPARE(upload.audio.left(4), QByteArray("caff"));
        QVERIFY(upload.contentType.startsWith("multipart/form-data; boundary=Boundary-"));
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$"))
                    .match(QString::fromLatin1(upload.installationID))
                    .hasMatch());
        QCOMPARE(defaults.stringValue(CloudProcessingService::kInstallationIDKey),
            std::optional<QString>(QString::fromLatin1(upload.installationID)));
        QCOMPARE(peer.statusIDs().first(), QStringLiteral("j-42"));
        QVERIFY(peer.statusInstallationIDs().contains(upload.installationID));
        const QStringList positions = log.messages().filter(QStringLiteral("[Cloud] queued pos="));
        QCOMPARE(positions.size(), 2);
        QVERIFY(
            positions[0].endsWith(QLatin1String("pos=2")) && positions[1].endsWith(QLatin1String("pos=1")));
        QCOMPARE(log.messages().filter(QStringLiteral("[Cloud] processing")).size(), 1);
        QVERIFY(uploadCopies().isEmpty());
        QVERIFY(QFile::exists(audio));
    }

    void summaryJobSendsTheTranscriptAndNoAudio()
    {
        TestEnvironment env;
        Defaults defaults(env.configHome() + QStringLiteral("/defaults.json"));
        defaults.setString(
            CloudProcessingService::kInstallationIDKey, QStringLiteral("0123456789abcdef0123456789abcdef"));
        RelayTestPeer peer;
        peer.script(RelayTestPeer::json("{\"ok\": true, \"job_id\": \"j\"}"),
            { RelayTestPeer::json("{\"ok\": true, \"status\": \"done\", \"summary\": 7}") });
        CloudProcessingService service(fastSettings(peer.relayUrl()), defaults);
        try {
            test::await(service.process(
                std::nullopt, QStringLiteral("Ünïcode words"), Kind::summarize, std::nullopt, std::nullopt));
        } catch (const Error& error) {
            QFAIL(qPrintable(error.errorDescription()));
        }
        const auto upload = peer.uploads().value(0);
        QCOMPARE(upload.fields.value(QStringLiteral("transcript")), QStringLiteral("Ünïcode words").toUtf8());
        QCOMPARE(upload.fields.value(QStringLiteral("meta")), QByteArray("{}"));
        QVERIFY(upload.audio.isEmpty() && upload.audioFileName.isEmpty());
        QCOMPARE(upload.installationID, QByteArray("0123456789abcdef0123456789abcdef"));
    }

    void relayAnswersEndInTheirErrors_data()
    {
        QTest::addColumn<Reply>("create");
        QTest::addColumn<Reply>("status");
        QTest::addColumn<QString>("expected");
        const Reply created = RelayTestPeer::json("{\"ok\": true, \"job_id\": \"j\"}");
        QTest::newRow("failed")
            << created
            << RelayTestPeer::json("{\"ok\": true, \"status\": \"failed\", \"error\": \"GPU <fell> over\"}")
            << QStringLiteral("Cloud failed: GPU <fell> over");
        QTest::newRow("failed without error")
            << created << RelayTestPeer::json("{\"ok\": true, \"status\": \"failed\"}")
            << QStringLiteral("Cloud failed: unknown");
        QTest::newRow("404") << created << RelayTestPeer::json("", 404)
                             << QStringLiteral(
                                    "Cloud failed: Job vanished from the relay (timed out or cancelled).");
        QTest::newRow("HTML 502 on creation") << Reply { 502,
            "<html><head><TITLE>502 Bad Gateway</TITLE></head><body><h1>nginx</h1></body></html>",
            "text/html" } << created << QStringLiteral("Relay error 502: 502 Bad Gateway");
        QTest::newRow("502 on creation, h1 only")
            << Reply { 502, "<html><body><h1> Upstream down </h1></body></html>", "text/html" } << created
            << QStringLiteral("Relay error 502: Upstream down");
        QTest::newRow("JSON reason") << RelayTestPeer::json("{\"reason\": \"quota\"}", 429) << created
                                     << QStringLiteral("Relay error 429: quota");
        // A relay's own text is cut like a raw body, however it comes.
        QTest::newRow("long JSON reason")
            << Reply { 400, "{\"reason\": \"" + QByteArray(512 * 1024, 'r') + "\"}" } << created
            << QStringLiteral("Relay error 400: ") + QString(200, QLatin1Char('r')) + QStringLiteral("…");
        QTest::newRow("long failure")
            << created
            << Reply { 200,
                   "{\"ok\": true, \"status\": \"failed\", \"error\": \"" + QByteArray(300, 'e') + "\"}" }
            << QStringLiteral("Cloud failed: ") + QString(200, QLatin1Char('e')) + QStringLiteral("…");
        QTest::newRow("empty body") << RelayTestPeer::json("", 500) << created
                                    << QStringLiteral("Relay error 500: unknown");
        QTest::newRow("long text") << Reply { 503, QByteArray(250, 'x'), "text/plain" } << created
                                   << QStringLiteral("Relay error 503: ") + QString(200, QLatin1Char('x'))
                + QStringLiteral("…");
        // 199 bytes of ASCII, then an emoji (two UTF-16 units, four bytes) that would straddle the cut.
        QTest::newRow("long text cut between characters")
            << Reply { 503, QByteArray(199, 'x') + "\xf0\x9f\x98\x80tail", "text/plain; charset=utf-8" }
            << created
            << QStringLiteral("Relay error 503: ") + QString(199, QLatin1Char('x')) + QStringLiteral("…");
        QTest::newRow("malformed status JSON")
            << created << RelayTestPeer::json("{\"ok\": true, \"status\": ")
            << QStringLiteral("Couldn't read the cloud response.");
        QTest::newRow("status not ok")
            << created << RelayTestPeer::json("{\"ok\": false, \"status\": \"done\"}")
            << QStringLiteral("Couldn't read the cloud response.");
        QTest::newRow("creation ok false") << RelayTestPeer::json("{\"ok\": false, \"job_id\": \"j\"}")
                                           << created << QStringLiteral("Couldn't read the cloud response.");
        QTest::newRow("job id not a plain token")
            << RelayTestPeer::json("{\"ok\": true, \"job_id\": \"../x?id=1&a\"}") << created
            << QStringLiteral("Couldn't read the cloud response.");
    }
    void relayAnswersEndInTheirErrors()
    {
        QFETCH(Reply, create);
        QFETCH(Reply, status);
        QFETCH(QString, expected);
        TestEnvironment env;
        Defaults defaults(env.configHome() + QStringLiteral("/defaults.json"));
        const QString audio = env.root() + QStringLiteral("/rec_1.wav");
        writeWav(audio, burstyAudio(0.5));
        RelayTestPeer peer;
        peer.script(create, { status });
        CloudProcessingService service(fastSettings(peer.relayUrl()), defaults);
        const QString result = outcome(service, audio, std::nullopt, Kind::transcribeAndSummarize);
        if (expected.endsWith(QLatin1String(": ")))
            QVERIFY2(result.startsWith(expected), qPrintable(result));
        else
            QCOMPARE(result, expected);
        peer.releaseSlowAnswers();
        QVERIFY(uploadCopies().isEmpty());
        QVERIFY(QFile::exists(audio));
    }

    // While the job runs, the relay's passing failures (a 5xx page, a full queue, a request left
    // unanswered) only lengthen the wait before the next status request; the job fails on
    // "failed", 404, another error or the deadline. Timed on the test's own clock.
    void pollingRidesOutPassingFailures_data()
    {
        QTest::addColumn<QList<Reply>>("statuses");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QList<qint64>>("waits"); // milliseconds before each status request
        const Reply done = RelayTestPeer::json(
            "{\"ok\": true, \"status\": \"done\", \"transcript\": \"T\", \"summary\": \"# S\"}");
        const Reply page { 502, "<html><head><title>502 Bad Gateway</title></head></html>", "text/html" };
        const Reply queued
            = RelayTestPeer::json("{\"ok\": true, \"status\": \"queued\", \"queue_position\": 3}");
        const QString ok = QStringLiteral("ok T|# S");
        const QString timedOut
            = QStringLiteral("Cloud job timed out — try again or fall back to local processing.");
        QTest::newRow("502 page, then done")
            << QList<Reply> { page, done } << ok << QList<qint64> { 2000, 4000 };
        QTest::newRow("429, 503, 500, then done") << QList<Reply> { RelayTestPeer::json("", 429),
            RelayTestPeer::json("", 503), RelayTestPeer::json("", 500), done }
                                                  << ok << QList<qint64> { 2000, 4000, 8000, 16000 };
        QTest::newRow("back-off is capped and starts again") << QList<Reply> { page, page, page, page, page,
            queued, done } << ok << QList<qint64> { 2000, 4000, 8000, 16000, 30000, 30000, 2000 };
        QTest::newRow("Retry-After is honoured")
            << QList<Reply> { Reply { 429, "{}", "application/json", "45" }, done } << ok
            << QList<qint64> { 2000, 45000 };
        QTest::newRow("unanswered request, then done")
            << QList<Reply> { Reply { 0, {} }, done } << ok << QList<qint64> { 2000, 4000 };
        QTest::newRow("502 until the deadline")
            << QList<Reply> { page } << timedOut
            << QList<qint64> { 2000, 4000, 8000, 16000, 30000, 30000, 30000 };
        QTest::newRow("never done") << QList<Reply> {
            RelayTestPeer::json("{\"ok\": true, \"status\": \"weird\"}")
        } << timedOut << QList<qint64>(60, 2000);
        QTest::newRow("404 after a 502")
            << QList<Reply> { page, RelayTestPeer::json("", 404) }
            << QStringLiteral("Cloud failed: Job vanished from the relay (timed out or cancelled).")
            << QList<qint64> { 2000, 4000 };
        QTest::newRow("failed after a 503")
            << QList<Reply> { RelayTestPeer::json("", 503),
                   RelayTestPeer::json("{\"ok\": true, \"status\": \"failed\", \"error\": \"GPU down\"}") }
            << QStringLiteral("Cloud failed: GPU down") << QList<qint64> { 2000, 4000 };
        QTest::newRow("400 ends the job")
            << QList<Reply> { RelayTestPeer::json("{\"reason\": \"bad id\"}", 400) }
            << QStringLiteral("Relay error 400: bad id") << QList<qint64> { 2000 };
    }
    void pollingRidesOutPassingFailures()
    {
        QFETCH(QList<Reply>, statuses);
        QFETCH(QString, expected);
        QFETCH(QList<qint64>, waits);
        TestEnvironment env;
        Defaults defaults(env.configHome() + QStringLiteral("/defaults.json"));
        RelayTestPeer peer;
        peer.script(RelayTestPeer::json("{\"ok\": true, \"job_id\": \"j\"}"), statuses);
        CloudProcessingService::Settings settings;
        settings.baseURL = QUrl(peer.relayUrl());
        settings.pollDeadline = 120s;
        settings.statusTimeout = 1s; // real time: the unanswered request
        // Each wait moves the clock on at once.
        std::chrono::steady_clock::time_point now {};
        QList<qint64> waited;
        settings.now = [&now] { return now; };
        settings.sleep = [&now, &waited](double seconds, std::stop_token stop) -> QCoro::Task<void> {
            waited << qRound64(seconds * 1000);
            now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(seconds));
            auto yielding = velquin::sleepFor(0, stop);
            co_await std::move(yielding);
        };
        CloudProcessingService service(settings, defaults);
        QCOMPARE(outcome(service, std::nullopt, QStringLiteral("words"), Kind::summarize), expected);
        QCOMPARE(waited, waits);
        peer.releaseSlowAnswers();
    }

    // A relay that took the whole upload and went silent is given up on after the short answer
    // limit, not after the create time-out meant for a slow upload.
    void aSilentRelayAfterTheUploadEndsTheJobSoon()
    {
        TestEnvironment env;
        Defaults defaults(env.configHome() + QStringLiteral("/defaults.json"));
        RelayTestPeer peer;
        peer.script(Reply { 0, {} }, {});
        CloudProcessingService::Settings settings;
        settings.baseURL = QUrl(peer.relayUrl());
        settings.createTimeout = 300s;
        settings.createAnswerTimeout = 1s;
        CloudProcessingService service(settings, defaults);
        // (Without the limit the peer's safety net answers "{}" after a minute.)
        QCOMPARE(outcome(service, std::nullopt, QStringLiteral("words"), Kind::summarize),
            QStringLiteral("transfer: The request timed out."));
        QCOMPARE(peer.uploads().size(), 1);
        peer.releaseSlowAnswers();
    }

    void aStopEndsTheCallAndRemovesTheCopy()
    {
        TestEnvironment env;
        Defaults defaults(env.configHome() + QStringLiteral("/defaults.json"));
        const QString audio = env.root() + QStringLiteral("/rec_1.wav");
        writeWav(audio, burstyAudio(0.5));
        RelayTestPeer peer;
        peer.script(RelayTestPeer::json("{\"ok\": true, \"job_id\": \"j\"}"),
            { RelayTestPeer::json("{\"ok\": true, \"status\": \"processing\"}") });
        CloudProcessingService service(fastSettings(peer.relayUrl()), defaults);
        std::stop_source stop;
        QTimer::singleShot(150, [&] { stop.request_stop(); });
        bool cancelled = false;
        try {
            test::await(service.process(audio, std::nullopt, Kind::transcribeAndSummarize, std::nullopt,
                std::nullopt, stop.get_token()));
        } catch (const CancellationError&) {
            cancelled = true;
        }
        QVERIFY(cancelled);
        QVERIFY(uploadCopies().isEmpty());
    }

    // The upload copy lives in a locked folder of the job's own: the sweep at start leaves a live
    // job's copy alone and removes what a killed job left behind.
    void aKilledJobsUploadCopyIsSweptAtStart()
    {
        Rig rig;
        const QString audio = rig.env.root() + QStringLiteral("/rec_1.wav");
        writeWav(audio, burstyAudio(0.5));
        RelayTestPeer peer;
        peer.script(Reply { 0, {} }, {}); // the job creation hangs mid-upload
        CloudProcessingService::Settings settings = fastSettings(peer.relayUrl());
        settings.createTimeout = 120s;
        CloudProcessingService service(settings, rig.defaults);
        auto running
            = service.process(audio, std::nullopt, Kind::transcribeAndSummarize, std::nullopt, std::nullopt);
        QTRY_COMPARE_WITH_TIMEOUT(int(peer.requestCount), 1, 20000);
        const QDir temporary(paths::privateTemporaryDirectory());
        const QStringList folders = uploadCopies();
        QCOMPARE(folders.size(), 1);
        const QString live = temporary.filePath(folders.first());
        QVERIFY(QFileInfo(live).isDir());
        QCOMPARE(QDir(live).entryList({ QStringLiteral("upload-*.opus.caf") }, QDir::Files).size(), 1);
        QVERIFY(QFileInfo::exists(live + QStringLiteral("/.lock")));
        QCOMPARE(RemoteTranscriptionEngine::removeAbandonedUploadFolders(), 0);

        // What a job killed at this point leaves: its folder, the copy and a lock nobody holds.
        const QString killed
            = temporary.filePath(RemoteTranscriptionEngine::uploadFolderPrefix() + QStringLiteral("KILLED"));
        QVERIFY(QDir().mkpath(killed));
        QVERIFY(QFile::copy(QDir(live).filePath(QDir(live).entryList({ QStringLiteral("upload-*") }).first()),
            killed + QStringLiteral("/upload-1.opus.caf")));
        QFile lock(killed + QStringLiteral("/.lock"));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.close();
        rig.start();
        rig.settle();
        QVERIFY(!QFileInfo::exists(killed));
        QVERIFY(QFileInfo(live).isDir());

        peer.releaseSlowAnswers();
        try {
            test::await(std::move(running));
        } catch (const Error&) {
        }
        QVERIFY(uploadCopies().isEmpty());
        QVERIFY(QFile::exists(audio));
    }

    void relayAddressComesFromSettings()
    {
        TestEnvironment env;
        Defaults defaults(env.configHome() + QStringLiteral("/defaults.json"));
        QVERIFY(!CloudProcessingService::configuredBaseURL(defaults));
        defaults.setString(
            CloudProcessingService::kRelayURLKey, QStringLiteral("http://relay.example.com/velquin"));
        QVERIFY(!CloudProcessingService::configuredBaseURL(defaults));
        defaults.setString(
            CloudProcessingService::kRelayURLKey, QStringLiteral("https://relay.example.com/velquin"));
        QCOMPARE(CloudProcessingService::configuredBaseURL(defaults),
            std::optional<QUrl>(QUrl(QStringLiteral("https://relay.example.com/velquin"))));
        bool refused = false;
        try {
            CloudProcessingService service(
                fastSettings(QStringLiteral("http://relay.example.com/velquin")), defaults);
        } catch (const CloudError&) {
            refused = true;
        }
        QVERIFY(refused);
    }

    // A recording whose audio has gone fails as the on-device route says it, never as a store error,
    // and nothing is sent.
    void aRecordingWithoutItsAudioFailsAsTheFileItIs()
    {
        Rig rig;
        const QString audio = rig.env.root() + QStringLiteral("/gone_1.wav");
        rig.repo.add(QStringLiteral("g"), RecordingProcessingState::recorded, {}, audio);
        RelayTestPeer peer;
        peer.script(RelayTestPeer::json("{\"ok\": true, \"job_id\": \"j\"}"), {});
        CloudProcessingService service(fastSettings(peer.relayUrl()), rig.defaults);
        rig.defaults.setString(CloudProcessingService::kRelayURLKey, peer.relayUrl());
        CloudPreferences preferences(rig.defaults);
        preferences.setUseCloud(true);
        rig.start();
        rig.coordinator->setCloudService(&service);
        rig.coordinator->setCloudPreferences(&preferences);
        rig.enqueue(ProcessingRequest::missing, QStringLiteral("g"));
        rig.settle();
        const RecordingInfo row = rig.repo.rows.value(QStringLiteral("g"));
        QCOMPARE(row.state, RecordingProcessingState::transcriptionFailed);
        QCOMPARE(row.errorMessage,
            std::optional<QString>(QStringLiteral("Transcription failed: ")
                + TranscriptionError::audioFileNotFound().errorDescription()));
        QVERIFY(peer.uploads().isEmpty());
        QVERIFY(uploadCopies().isEmpty());
    }

    // Through the queue: a relay failure leaves the audio and the row, and a retry finishes the job.
    void aFailedRelayJobCanBeRetried()
    {
        Rig rig;
        const QString audio = rig.env.root() + QStringLiteral("/a_1.wav");
        writeWav(audio, burstyAudio(0.5));
        rig.repo.add(QStringLiteral("a"), RecordingProcessingState::recorded, {}, audio);
        RelayTestPeer peer;
        peer.script(Reply { 502, "<title>Bad Gateway</title>", "text/html" }, {});
        CloudProcessingService service(fastSettings(peer.relayUrl()), rig.defaults);
        rig.defaults.setString(CloudProcessingService::kRelayURLKey, peer.relayUrl());
        CloudPreferences preferences(rig.defaults);
        preferences.setUseCloud(true);
        rig.start();
        rig.coordinator->setCloudService(&service);
        rig.coordinator->setCloudPreferences(&preferences);
        rig.enqueue(ProcessingRequest::missing, QStringLiteral("a"));
        rig.settle();
        RecordingInfo row = rig.repo.rows.value(QStringLiteral("a"));
        QCOMPARE(row.state, RecordingProcessingState::transcriptionFailed);
        QCOMPARE(row.errorMessage,
            std::optional<QString>(QStringLiteral("Transcription failed: Relay error 502: Bad Gateway")));
        QVERIFY(QFile::exists(audio));

        peer.script(RelayTestPeer::json("{\"ok\": true, \"job_id\": \"j2\"}"),
            { RelayTestPeer::json("{\"ok\": true, \"status\": \"done\", \"transcript\": \"Words\", "
                                  "\"summary\": \"# Retro\\nok\"}") });
        rig.enqueue(ProcessingRequest::missing, QStringLiteral("a"));
        rig.settle();
        row = rig.repo.rows.value(QStringLiteral("a"));
        QCOMPARE(row.state, RecordingProcessingState::completed);
        QCOMPARE(row.applicationName, std::optional<QString>(QStringLiteral("Retro")));
        QVERIFY(!row.errorMessage);
        QVERIFY(uploadCopies().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestCloudRelay)
#include "TestCloudRelay.moc"
