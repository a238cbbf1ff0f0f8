#include "FakeUserPreferencesRepository.h"
#include "UI/Common/OverlayManager.h"

#include <QSignalSpy>
#include <QtTest>

#include <cmath>
#include <limits>

using namespace velquin;

Q_DECLARE_METATYPE(std::optional<bool>)

namespace {

// The overlay with a hand-driven clock: each step moves time on and delivers one update, as the
// recording controls do ten times a second while recording.
struct Rig
{
    QDateTime now = QDateTime(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC);
    test::FakeUserPreferencesRepository preferences;
    OverlayManager overlay;
    QSignalSpy stops { &overlay, &OverlayManager::autoStopIssued };

    Rig()
    {
        overlay.clock = [this] { return now; };
        overlay.bind(nullptr, &preferences);
    }
    void at(double seconds, std::optional<QString> app, bool recording, float level = 0.5f,
        bool detectionRunning = true)
    {
        now = QDateTime(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC).addMSecs(qint64(seconds * 1000));
        std::optional<ActiveMeetingInfo> meeting;
        if (app)
            meeting = ActiveMeetingInfo { *app, QStringLiteral("Weekly sync") };
        overlay.update(meeting, recording, seconds, level, detectionRunning);
        // The preference read of an automatic stop completes on the event loop.
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }
    OverlayState::Kind kind() const { return overlay.state().kind; }
    OverlayState::Attention attention() const { return overlay.state().attention; }
};

const QString zoom = QStringLiteral("Zoom");
const QString teams = QStringLiteral("Microsoft Teams");

} // namespace

class TestOverlayManager : public QObject
{
    Q_OBJECT

private slots:
    void formatDurationTable_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.0 << "0:00";
        QTest::newRow("truncated") << 59.9 << "0:59";
        QTest::newRow("under an hour") << 3599.0 << "59:59";
        QTest::newRow("an hour") << 3600.0 << "1:00:00";
        QTest::newRow("hours") << 3725.0 << "1:02:05";
        QTest::newRow("hundred hours") << 360000.0 << "100:00:00";
        QTest::newRow("negative") << -5.0 << "0:00";
        QTest::newRow("nan") << std::nan("") << "0:00";
        QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << "0:00";
    }
    void formatDurationTable()
    {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(formatDuration(seconds), text);
    }

    // An unanswered offer goes after 60 s and stays away while that meeting goes on; another
    // program's meeting, or the same one after it ended, is offered again.
    void meetingOfferIsWithdrawnAfterAMinute()
    {
        Rig rig;
        rig.at(0, std::nullopt, false);
        QCOMPARE(rig.kind(), OverlayState::Kind::hidden);
        QVERIFY(!rig.overlay.isShown());

        rig.at(1, zoom, false);
        QCOMPARE(rig.kind(), OverlayState::Kind::meetingDetected);
        QVERIFY(rig.overlay.isShown());
        QCOMPARE(*rig.overlay.dismissProgress(), 0.0);
        rig.at(31, zoom, false); // a new title or a repeat keeps the offer's start
        QCOMPARE(*rig.overlay.dismissProgress(), 0.5);
        rig.overlay.meetingDetectedTick();
        QVERIFY(rig.overlay.isShown());

        rig.now = rig.now.addMSecs(29900);
        rig.overlay.meetingDetectedTick();
        QVERIFY(rig.overlay.isShown());
        rig.now = rig.now.addMSecs(100); // 60 s after the offer appeared
        rig.overlay.meetingDetectedTick();
        QVERIFY(!rig.overlay.isShown());
        rig.at(70, zoom, false);
        QVERIFY(!rig.overlay.isShown());

        rig.at(71, teams, false);
        QVERIFY(rig.overlay.isShown());
        QCOMPARE(rig.overlay.state().appName, teams);
        rig.at(72, std::nullopt, false);
        QVERIFY(!rig.overlay.isShown());
        QVERIFY(!rig.overlay.dismissProgress());
        rig.at(73, zoom, false);
        QVERIFY(rig.overlay.isShown());
    }

    // After a recording stops while its meeting goes on, that meeting is not offered again; the
    // card the user hid stays hidden for the rest of the recording.
    void recordedMeetingIsNotOfferedAgainAndHiddenCardStaysHidden()
    {
        Rig rig;
        rig.at(0, zoom, true);
        QCOMPARE(rig.kind(), OverlayState::Kind::recording);
        QCOMPARE(rig.overlay.state().durationLabel, QString("0:00"));
        rig.overlay.dismiss();
        QVERIFY(!rig.overlay.isShown());
        rig.at(5, zoom, true);
        QVERIFY(!rig.overlay.isShown());

        rig.at(6, zoom, false); // stopped from the panel; the meeting goes on
        QCOMPARE(rig.kind(), OverlayState::Kind::meetingDetected);
        QVERIFY(!rig.overlay.isShown());
        rig.at(7, std::nullopt, false);
        QCOMPARE(rig.kind(), OverlayState::Kind::hidden);
        rig.at(8, teams, false);
        QVERIFY(rig.overlay.isShown());
    }

    void silenceIsFlaggedAfterAQuietMinute()
    {
        Rig rig;
        for (int s = 0; s < 60; ++s)
            rig.at(s, std::nullopt, true, 0.01f);
        QCOMPARE(rig.attention(), OverlayState::Attention::normal);
        rig.at(60, std::nullopt, true, 0.01f);
        QCOMPARE(rig.attention(), OverlayState::Attention::silent);
        rig.at(61, std::nullopt, true, 0.015f); // at the threshold is not silent
        QCOMPARE(rig.attention(), OverlayState::Attention::normal);
        for (int s = 62; s <= 120; ++s)
            rig.at(s, std::nullopt, true, 0.0f);
        QCOMPARE(rig.attention(), OverlayState::Attention::normal); // 0.015 is still in the window
        rig.at(122, std::nullopt, true, 0.0f);
        QCOMPARE(rig.attention(), OverlayState::Attention::silent);
        rig.at(123, std::nullopt, false); // a new recording starts clean
        rig.at(124, std::nullopt, true, 0.0f);
        QCOMPARE(rig.attention(), OverlayState::Attention::normal);
    }

    // The recording is stopped 20 s after its meeting ended only when the user allows it, only
    // once, and never because detection was switched off or the meeting came back.
    void automaticStopFollowsTheMeetingAndThePreference_data()
    {
        QTest::addColumn<std::optional<bool>>("autoStop"); // none: the preference cannot be read
        QTest::addColumn<int>("stops");
        QTest::newRow("allowed") << std::optional<bool>(true) << 1;
        QTest::newRow("not allowed") << std::optional<bool>(false) << 0;
        QTest::newRow("unreadable") << std::optional<bool>() << 0;
    }
    void automaticStopFollowsTheMeetingAndThePreference()
    {
        QFETCH(std::optional<bool>, autoStop);
        QFETCH(int, stops);
        Rig rig;
        rig.preferences.failReads = !autoStop;
        rig.preferences.preferences.autoStopRecording = autoStop.value_or(true);

        rig.at(0, zoom, true);
        rig.at(10, std::nullopt, true);
        QCOMPARE(rig.attention(), OverlayState::Attention::meetingEnded);
        rig.at(20, zoom, true); // back after 10 s: nothing pending
        QCOMPARE(rig.attention(), OverlayState::Attention::normal);
        QVERIFY(!rig.overlay.hasPendingAutoStop());
        rig.at(25, std::nullopt, true); // lost again: a new 20 s wait
        rig.at(44.9, std::nullopt, true);
        QCOMPARE(rig.stops.size(), 0);
        rig.at(45, std::nullopt, true);
        rig.at(46, std::nullopt, true);
        rig.at(80, std::nullopt, true);
        QCOMPARE(rig.stops.size(), stops);
        QCOMPARE(rig.attention(), OverlayState::Attention::meetingEnded);
    }

    void noMeetingEndWithoutARealEnd_data()
    {
        QTest::addColumn<bool>("detectedFirst");
        QTest::addColumn<bool>("detectionRunning");
        QTest::newRow("detection switched off mid-recording") << true << false;
        QTest::newRow("no meeting ever detected") << false << true;
    }
    void noMeetingEndWithoutARealEnd()
    {
        QFETCH(bool, detectedFirst);
        QFETCH(bool, detectionRunning);
        Rig rig;
        rig.preferences.preferences.autoStopRecording = true;
        rig.at(0, detectedFirst ? std::optional<QString>(zoom) : std::nullopt, true);
        for (int s = 1; s <= 90; s += 3)
            rig.at(s, std::nullopt, true, 0.5f, detectionRunning);
        QCOMPARE(rig.attention(), OverlayState::Attention::normal);
        QCOMPARE(rig.stops.size(), 0);
        // Switched on again while the meeting is still away: still no stop.
        rig.at(100, std::nullopt, true);
        rig.at(130, std::nullopt, true);
        QCOMPARE(rig.stops.size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestOverlayManager)
#include "TestOverlayManager.moc"
