#include "Detection/MeetingDetectors.h"
#include "Detection/MeetingPatternMatcher.h"

#include <QtTest>

using namespace velquin;

Q_DECLARE_METATYPE(std::optional<velquin::MeetingConfidence>)

namespace {

struct TitledWindow : WindowTitleProviding
{
    explicit TitledWindow(std::optional<QString> t)
        : value(std::move(t))
    {
    }
    std::optional<QString> title() const override { return value; }
    std::optional<QString> value;
};

// Windows built from titles; std::nullopt stands for a window without a title.
struct Windows
{
    explicit Windows(const QList<std::optional<QString>>& titles)
    {
        for (const auto& t : titles)
            owned.push_back(std::make_unique<TitledWindow>(t));
        for (const auto& w : owned)
            pointers.push_back(w.get());
    }
    WindowList list() const { return pointers; }
    std::vector<std::unique_ptr<TitledWindow>> owned;
    std::vector<const WindowTitleProviding*> pointers;
};

const std::optional<MeetingConfidence> none;
const std::optional<MeetingConfidence> high = MeetingConfidence::high;
const std::optional<MeetingConfidence> medium = MeetingConfidence::medium;

} // namespace

class TestMeetingDetectors : public QObject
{
    Q_OBJECT

private slots:
    void confidenceOrdering();
    void matcherOrder();
    void matching_data();
    void matching();
    void titledDetectors_data();
    void titledDetectors();
    void genericNamesTheFirstKnownApp();
    void browserMarkers_data();
    void browserMarkers();
    void nothingIsActiveWithoutCapture();
};

void TestMeetingDetectors::confidenceOrdering()
{
    QVERIFY(MeetingConfidence::low < MeetingConfidence::medium);
    QVERIFY(MeetingConfidence::medium < MeetingConfidence::high);
    QVERIFY(MeetingConfidence::high > MeetingConfidence::low);
    QVERIFY(MeetingConfidence::high >= MeetingConfidence::high);
    QVERIFY(!(MeetingConfidence::high < MeetingConfidence::high));
    QCOMPARE(confidenceName(MeetingConfidence::medium), QStringLiteral("medium"));
}

void TestMeetingDetectors::matcherOrder()
{
    // High rows first, table order kept among equals.
    const MeetingPatternMatcher teams(MeetingPatternMatcher::teamsPatterns());
    QStringList keywords;
    for (const MeetingPattern& p : teams.patterns())
        keywords.append(p.keyword);
    QCOMPARE(keywords,
        QStringList(
            { "microsoft teams meeting", "teams meeting", "meeting in \"", "call with", "| Microsoft Teams",
                "refinement", "daily", "standup", "stand-up", "sync", "retro", "retrospective",
                "sprint planning", "1:1", "one on one", "screen sharing", "meeting", "call", "huddle" }));
    QCOMPARE(MeetingPatternMatcher::genericPatterns().size(), size_t(13));
    QCOMPARE(MeetingPatternMatcher::zoomPatterns().size(), size_t(6));
}

void TestMeetingDetectors::matching_data()
{
    QTest::addColumn<bool>("zoom");
    QTest::addColumn<QString>("title");
    QTest::addColumn<std::optional<MeetingConfidence>>("expected");

    QTest::newRow("vetoed suffix") << false << "Chat | Microsoft Teams" << none;
    QTest::newRow("suffix") << false << "Quarterly planning | Microsoft Teams" << high;
    QTest::newRow("suffix in lower case") << false << "Quarterly planning | microsoft teams" << none;
    QTest::newRow("lower-case suffix, other row") << false << "Daily | microsoft teams" << high;
    QTest::newRow("substring call") << false << "Recall of the release" << medium;
    QTest::newRow("substring sync") << false << "Async review" << high;
    QTest::newRow("call with before call") << false << "Team call with design" << high;
    QTest::newRow("quoted meeting") << false << "Meeting in \"General\"" << high;
    QTest::newRow("veto is case-insensitive") << false << "CALENDAR | Microsoft Teams" << none;
    QTest::newRow("empty") << false << "" << none;
    QTest::newRow("zoom: recall") << true << "Recall of the release" << none;
    QTest::newRow("zoom: async") << true << "Async review" << none;
    QTest::newRow("zoom alone") << true << "Zoom" << none;
    QTest::newRow("zoom meeting") << true << "Zoom Meeting" << high;
    QTest::newRow("réunion precomposed") << true << "Réunion Zoom" << high;
    // The same title with "e" followed by a combining acute accent.
    QTest::newRow("réunion decomposed") << true << QStringLiteral("Re\u0301union Zoom") << high;
    QTest::newRow("upper-case accented") << true << "RÉUNION ZOOM" << high;
    QTest::newRow("other script") << true << QStringLiteral("会議 Zoom") << none;
    QTest::newRow("empty zoom") << true << "" << none;
}

void TestMeetingDetectors::matching()
{
    QFETCH(bool, zoom);
    QFETCH(QString, title);
    QFETCH(std::optional<MeetingConfidence>, expected);
    const MeetingPatternMatcher matcher(
        zoom ? MeetingPatternMatcher::zoomPatterns() : MeetingPatternMatcher::teamsPatterns());
    QCOMPARE(matcher.match(title), expected);
}

void TestMeetingDetectors::titledDetectors_data()
{
    QTest::addColumn<bool>("zoom");
    QTest::addColumn<QList<std::optional<QString>>>("titles");
    QTest::addColumn<QString>("expectedTitle");

    using Titles = QList<std::optional<QString>>;
    QTest::newRow("teams, no windows") << false << Titles {} << "Microsoft Teams meeting";
    QTest::newRow("teams, second window")
        << false << Titles { QString("Chat | Microsoft Teams"), QString("Weekly sync | Microsoft Teams") }
        << "Weekly sync | Microsoft Teams";
    QTest::newRow("teams, untitled windows skipped")
        << false << Titles { std::nullopt, QString(), QString("Call with Ana") } << "Call with Ana";
    QTest::newRow("zoom meeting among others")
        << true << Titles { QString("Zoom"), QString("Zoom Meeting"), QString("Settings") } << "Zoom Meeting";
    QTest::newRow("zoom only") << true << Titles { QString("Zoom") } << "Zoom meeting";
}

void TestMeetingDetectors::titledDetectors()
{
    QFETCH(bool, zoom);
    QFETCH(QList<std::optional<QString>>, titles);
    QFETCH(QString, expectedTitle);
    TeamsMeetingDetector teams;
    ZoomMeetingDetector zoomDetector;
    const MeetingDetectorType& detector
        = zoom ? static_cast<const MeetingDetectorType&>(zoomDetector) : teams;
    const Windows windows(titles);

    const MeetingDetectionResult result = detector.detectMeeting(windows.list(), true, {});
    QVERIFY(result.isActive);
    QCOMPARE(result.title, std::optional<QString>(expectedTitle));
    QCOMPARE(result.confidence, MeetingConfidence::high);
    QCOMPARE(result.appName, std::nullopt);
}

void TestMeetingDetectors::genericNamesTheFirstKnownApp()
{
    GenericMeetingAppDetector generic(QStringLiteral("Meeting"));
    QCOMPARE(GenericMeetingAppDetector::knownApps().size(), 15);
    QCOMPARE(generic.supportedBundleIdentifiers().size(), 15);

    // Webex, Webex, Slack: Slack sorts first; an unknown identifier is ignored.
    MeetingDetectionResult result = generic.detectMeeting({}, true,
        { "com.cisco.webexmeetingsapp", "Cisco-Systems.Spark", "com.tinyspeck.slackmacgap",
            "org.example.unknown" });
    QVERIFY(result.isActive);
    QCOMPARE(result.title, std::optional<QString>("Slack meeting"));
    QCOMPARE(result.appName, std::optional<QString>("Slack"));

    result = generic.detectMeeting({}, true, { "org.example.unknown" });
    QCOMPARE(result.title, std::optional<QString>("Meeting meeting"));
    QCOMPARE(result.appName, std::optional<QString>("Meeting"));
}

void TestMeetingDetectors::browserMarkers_data()
{
    QTest::addColumn<QList<std::optional<QString>>>("titles");
    QTest::addColumn<bool>("active");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("service");

    using Titles = QList<std::optional<QString>>;
    QTest::newRow("earlier window wins")
        << Titles { QString("Webex | Cisco - Chromium"), QString("Google Meet - Firefox") } << true
        << "Webex | Cisco - Chromium"
        << "Webex";
    QTest::newRow("earlier marker wins")
        << Titles { QString("Jitsi: Zoom Meeting notes") } << true << "Jitsi: Zoom Meeting notes"
        << "Jitsi";
    QTest::newRow("meet code") << Titles { QString("Meet - abc-defg-hij - Google Chrome") } << false << ""
                               << "";
    QTest::newRow("meet host in title") << Titles { std::nullopt, QString("meet.google.com/abc-defg-hij") }
                                        << true << "meet.google.com/abc-defg-hij"
                                        << "Google Meet";
    QTest::newRow("title kept as written") << Titles { QString("WHEREBY room") } << true << "WHEREBY room"
                                           << "Whereby";
    QTest::newRow("empty title only") << Titles { QString() } << false << ""
                                      << "";
    QTest::newRow("plain page") << Titles { QString("News - Mozilla Firefox") } << false << ""
                                << "";
}

void TestMeetingDetectors::browserMarkers()
{
    QFETCH(QList<std::optional<QString>>, titles);
    QFETCH(bool, active);
    QFETCH(QString, title);
    QFETCH(QString, service);
    BrowserMeetingDetector browser;
    QCOMPARE(browser.meetingMarkers().size(), size_t(14));
    QCOMPARE(browser.supportedBundleIdentifiers().size(), 10);
    const Windows windows(titles);

    const MeetingDetectionResult result
        = browser.detectMeeting(windows.list(), true, { "com.google.Chrome" });
    QCOMPARE(result.isActive, active);
    if (active) {
        QCOMPARE(result.title, std::optional<QString>(title));
        QCOMPARE(result.appName, std::optional<QString>(service));
        QCOMPARE(result.confidence, MeetingConfidence::high);
    } else {
        QCOMPARE(result.title, std::nullopt);
        QCOMPARE(result.confidence, MeetingConfidence::low);
    }
}

void TestMeetingDetectors::nothingIsActiveWithoutCapture()
{
    const Windows windows({ QString("Zoom Meeting"), QString("meet.google.com") });
    TeamsMeetingDetector teams;
    ZoomMeetingDetector zoom;
    GenericMeetingAppDetector generic(QStringLiteral("Meeting"));
    BrowserMeetingDetector browser;
    for (const MeetingDetectorType* d :
        std::initializer_list<const MeetingDetectorType*> { &teams, &zoom, &generic, &browser }) {
        const MeetingDetectionResult r = d->detectMeeting(windows.list(), false, { "com.hnc.Discord" });
        QVERIFY(!r.isActive);
        QCOMPARE(r.confidence, MeetingConfidence::low);
        QVERIFY(!d->isMeetingActive());
        QCOMPARE(d->meetingTitle(), std::nullopt);
    }
}

QTEST_GUILESS_MAIN(TestMeetingDetectors)
#include "TestMeetingDetectors.moc"
