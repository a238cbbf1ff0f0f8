#include "Platform/Defaults.h"
#include "Platform/Paths.h"
#include "Processing/CloudProcessingService.h"
#include "Processing/ProcessingCoordinator.h"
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

QStringList uploadCopies()
{
    return QDir(paths::privateTemporaryDirectory()).entryList({ QStringLiteral("upload-*") }, QDir::Files);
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
        QCOMPARE(log.messages().filter(QStringLiteral("[Cloud] queued pos=")).size(), 2);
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
        QTest::newRow("HTML 502 on status")
            << created
            << Reply { 502,
                   "<html><head><TITLE>502 Bad Gateway</TITLE></head><body><h1>nginx</h1></body></html>",
                   "text/html" }
            << QStringLiteral("Relay error 502: 502 Bad Gateway");
        QTest::newRow("502 on creation, h1 only")
            << Reply { 502, "<html><body><h1> Upstream down </h1></body></html>", "text/html" } << created
            << QStringLiteral("Relay error 502: Upstream down");
        QTest::newRow("JSON reason") << RelayTestPeer::json("{\"reason\": \"quota\"}", 429) << created
                                     << QStringLiteral("Relay error 429: quota");
        QTest::newRow("empty body") << RelayTestPeer::json("", 500) << created
                                    << QStringLiteral("Relay error 500: unknown");
        QTest::newRow("long text") << Reply { 503, QByteArray(250, 'x'), "text/plain" } << created
                                   << QStringLiteral("Relay error 503: ") + QString(200, QLatin1Char('x'))
                + QStringLiteral("…");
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
        QTest::newRow("hung status request") << created << Reply { 0, {} } << QStringLiteral("transfer: ");
        QTest::newRow("never done")
            << created << RelayTestPeer::json("{\"ok\": true, \"status\": \"weird\"}")
            << QStringLiteral("Cloud job timed out — try again or fall back to local processing.");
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
