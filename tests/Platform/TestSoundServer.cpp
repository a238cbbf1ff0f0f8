#include "Platform/SoundServer.h"
#include "SoundTestSupport.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <mutex>

using namespace velquin;

// The sound-server client against the real headless PulseAudio of scripts/services.sh.
class TestSoundServer : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    template <typename Predicate> static bool waitUntil(Predicate predicate, int milliseconds = 5000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!predicate()) {
            if (timer.elapsed() > milliseconds)
                return false;
            QTest::qWait(10);
        }
        return true;
    }

private slots:
    void initTestCase()
    {
        if (!test::soundServerAvailable())
            QFAIL(qPrintable(test::soundServerMissingMessage()));
    }

    void describesServerAndDevices()
    {
        auto connection = SoundServerConnection::connect(QStringLiteral("TestSoundServer"));
        QVERIFY(connection->isConnected());
        const SoundServerInfo info = connection->serverInfo();
        QCOMPARE(info.defaultSinkName, QString(test::kTestOutput));
        QCOMPARE(info.defaultSourceName, QString(test::kTestMicrophone));
        QVERIFY(!info.serverName.isEmpty());

        const std::optional<SoundDevice> out = connection->sink(test::kTestOutput);
        QVERIFY(out);
        QCOMPARE(out->monitorSourceName, QStringLiteral("ci_out.monitor"));
        const std::optional<SoundDevice> monitor = connection->source(out->monitorSourceName);
        QVERIFY(monitor && monitor->isMonitor);
        const std::optional<SoundDevice> mic = connection->source(test::kTestMicrophone);
        QVERIFY(mic && !mic->isMonitor);
        QCOMPARE(mic->sampleRate, 16000u);
        QCOMPARE(mic->channels, 1);
        QVERIFY(!connection->sink(QStringLiteral("no-such-sink")));
    }

    // A monitor stream hears what is played, in the device's own format, and both streams appear
    // in the lists with their process properties.
    void recordsTheMonitorAndListsStreams()
    {
        auto connection = SoundServerConnection::connect(QStringLiteral("TestSoundServer"));
        std::mutex mutex;
        std::vector<float> left;
        std::size_t holes = 0;
        std::atomic<bool> failed { false };
        // The format reaches the opener before any data: the reader of the data is set up from
        // the stream's own format.
        std::atomic<bool> dataBeforeFormat { false };
        std::optional<std::pair<std::uint32_t, int>> format;
        SoundServerConnection::RecordOptions options;
        options.device = QStringLiteral("ci_out.monitor");
        options.dontMove = true;
        auto stream = connection->openRecordStream(
            options,
            [&](const float* data, std::size_t frames) {
                std::lock_guard lock(mutex);
                if (!format)
                    dataBeforeFormat = true;
                if (!data) {
                    holes += frames;
                    return;
                }
                for (std::size_t i = 0; i < frames; ++i)
                    left.push_back(data[i * 2]);
            },
            [&](const QString&) { failed = true; },
            [&](std::uint32_t rate, int channels) {
                std::lock_guard lock(mutex);
                format = { rate, channels };
            });
        QCOMPARE(stream->sampleRate(), 44100u);
        QCOMPARE(stream->channels(), 2);
        QVERIFY(format && *format == std::make_pair(44100u, 2));
        QCOMPARE(stream->deviceName(), QStringLiteral("ci_out.monitor"));

        const QString tone = test::makeWave(
            m_dir.path(), "tone.wav", 44100, 2, { "synth", "2", "sine", "440", "vol", "0.5" });
        QVERIFY(!tone.isEmpty());
        test::Player player(tone, {}, { QStringLiteral("--property=application.name=Tone Player") });

        QVERIFY(waitUntil([&] {
            const QList<SoundStream> playing = connection->playbackStreams();
            return std::any_of(playing.begin(), playing.end(), [&](const SoundStream& s) {
                return s.processID == player.processID() && s.applicationName == "Tone Player"
                    && s.processBinary == "pacat" && !s.corked;
            });
        }));
        const QList<SoundStream> capturing = connection->captureStreams();
        QVERIFY(std::any_of(capturing.begin(), capturing.end(), [&](const SoundStream& s) {
            return s.index == stream->streamIndex() && s.processID == SoundServerConnection::ownProcessID()
                && s.deviceIsMonitor;
        }));

        // Wait for a second of loud audio (a null sink starts playing after a short delay).
        QVERIFY(waitUntil(
            [&] {
                std::lock_guard lock(mutex);
                int loud = 0;
                for (float v : left)
                    loud += std::fabs(v) > 0.3f;
                return loud > 44100 / 2;
            },
            10000));
        float peak = 0;
        {
            std::lock_guard lock(mutex);
            for (float v : left)
                peak = std::max(peak, std::fabs(v));
        }
        QVERIFY2(peak > 0.45f && peak < 0.55f, qPrintable(QString::number(peak)));
        QVERIFY(!failed);
        QVERIFY(!dataBeforeFormat);
    }

    // A client may declare anything about itself: odd values give a stream without a pid, never
    // a wrong one.
    void oddStreamProperties()
    {
        auto connection = SoundServerConnection::connect(QStringLiteral("TestSoundServer"));
        const QString tone = test::makeWave(
            m_dir.path(), "odd.wav", 44100, 2, { "synth", "2", "sine", "440", "vol", "0.1" });
        test::Player player(tone, {},
            { QStringLiteral("--property=application.process.id=12abc"),
                QStringLiteral("--property=application.process.binary=my odd app \u00e9"),
                QStringLiteral("--property=application.name=") });
        std::optional<SoundStream> odd;
        QVERIFY(waitUntil([&] {
            for (const SoundStream& s : connection->playbackStreams())
                if (s.processBinary.startsWith("my odd app"))
                    odd = s;
            return odd.has_value();
        }));
        QVERIFY(!odd->processID);
        QCOMPARE(odd->processBinary, QString::fromUtf8("my odd app \u00e9"));
        QVERIFY(odd->applicationName.isEmpty());
    }

    void reportsDefaultDeviceChanges()
    {
        // On a server of its own: other tests share the default devices of the common one.
        test::PrivateSoundServer server;
        QVERIFY2(server.start(), qPrintable(server.lastError()));
        auto connection = SoundServerConnection::connect(QStringLiteral("TestSoundServer"));
        std::mutex mutex;
        QList<SoundServerEvent> events;
        connection->setEventHandler([&](const SoundServerEvent& event) {
            std::lock_guard lock(mutex);
            events.append(event);
        });
        auto defaultSinkIs = [&](const QString& name) {
            std::lock_guard lock(mutex);
            return std::any_of(events.begin(), events.end(), [&](const SoundServerEvent& e) {
                return e.kind == SoundServerEvent::Kind::defaultSinkChanged && e.name == name;
            });
        };
        test::pactl({ "set-default-sink", test::kTestOutput2 });
        QVERIFY(waitUntil([&] { return defaultSinkIs(test::kTestOutput2); }));
        test::pactl({ "set-default-sink", test::kTestOutput });
        QVERIFY(waitUntil([&] { return defaultSinkIs(test::kTestOutput); }));
        std::lock_guard lock(mutex);
        // The default source did not change, so it is never reported.
        QVERIFY(std::none_of(events.begin(), events.end(), [](const SoundServerEvent& e) {
            return e.kind == SoundServerEvent::Kind::defaultSourceChanged;
        }));
    }

    void failsClearly()
    {
        auto connection = SoundServerConnection::connect(QStringLiteral("TestSoundServer"));
        SoundServerConnection::RecordOptions options;
        options.device = QStringLiteral("no-such-source");
        try {
            connection->openRecordStream(options, {}, {});
            QFAIL("opened a stream on a missing device");
        } catch (const SoundServerError& error) {
            QCOMPARE(error.kind(), SoundServerError::Kind::noSuchDevice);
            QVERIFY(error.errorDescription().contains("no-such-source"));
        }
        // A format the opener cannot read closes the stream and reaches the caller; no data
        // handler ever runs.
        options.device = QStringLiteral("ci_out.monitor");
        std::atomic<bool> delivered { false };
        try {
            connection->openRecordStream(
                options, [&](const float*, std::size_t) { delivered = true; }, {},
                [](std::uint32_t, int) {
                    throw SoundServerError(
                        SoundServerError::Kind::streamFailed, QStringLiteral("unreadable"));
                });
            QFAIL("opened a stream whose format was refused");
        } catch (const SoundServerError& error) {
            QCOMPARE(error.errorDescription(), QStringLiteral("unreadable"));
        }
        const QList<SoundStream> capturing = connection->captureStreams();
        QVERIFY(std::none_of(capturing.begin(), capturing.end(),
            [](const SoundStream& s) { return s.processID == SoundServerConnection::ownProcessID(); }));
        QVERIFY(!delivered);

        const QByteArray saved = qgetenv("PULSE_SERVER");
        qputenv("PULSE_SERVER", QFile::encodeName("unix:" + m_dir.path() + "/no-server"));
        QElapsedTimer timer;
        timer.start();
        try {
            SoundServerConnection::connect(QStringLiteral("TestSoundServer"));
            QFAIL("connected to no server");
        } catch (const SoundServerError& error) {
            QCOMPARE(error.kind(), SoundServerError::Kind::connectionFailed);
        }
        QVERIFY(timer.elapsed() < 3000);
        if (saved.isNull())
            qunsetenv("PULSE_SERVER");
        else
            qputenv("PULSE_SERVER", saved);
    }
};

QTEST_GUILESS_MAIN(TestSoundServer)
#include "TestSoundServer.moc"
