#include "Detection/MeetingDetectors.h"

#include <algorithm>

namespace velquin {

namespace {

MeetingDetectionResult activeResult(QString title, std::optional<QString> appName = std::nullopt)
{
    return { true, std::move(title), MeetingConfidence::high, std::move(appName) };
}

// Offers each window title in order, skipping windows without one; the first answer given wins.
template <typename Decide>
std::optional<MeetingDetectionResult> firstDecidingTitle(WindowList windows, Decide decide)
{
    for (const WindowTitleProviding* window : windows) {
        const std::optional<QString> title = window->title();
        if (!title || title->isEmpty())
            continue;
        if (std::optional<MeetingDetectionResult> result = decide(*title))
            return result;
    }
    return std::nullopt;
}

} // namespace

TitledAppMeetingDetector::TitledAppMeetingDetector(
    QString appName, QSet<QString> bundleIDs, std::vector<MeetingPattern> patterns)
    : m_appName(std::move(appName))
    , m_bundleIDs(std::move(bundleIDs))
    , m_patternMatcher(std::move(patterns))
{
}

MeetingDetectionResult TitledAppMeetingDetector::detectMeeting(
    WindowList windows, bool isCapturingAudio, const QSet<QString>&) const
{
    if (!isCapturingAudio)
        return MeetingDetectionResult::inactive();
    // The matcher only picks the title to show: capturing audio input already means a meeting.
    std::optional<MeetingDetectionResult> titled
        = firstDecidingTitle(windows, [this](const QString& title) -> std::optional<MeetingDetectionResult> {
              if (m_patternMatcher.match(title))
                  return activeResult(title);
              return std::nullopt;
          });
    return titled ? std::move(*titled) : activeResult(m_appName + QStringLiteral(" meeting"));
}

TeamsMeetingDetector::TeamsMeetingDetector()
    : TitledAppMeetingDetector(QStringLiteral("Microsoft Teams"),
        { QStringLiteral("com.microsoft.teams"), QStringLiteral("com.microsoft.teams2") },
        MeetingPatternMatcher::teamsPatterns())
{
}

ZoomMeetingDetector::ZoomMeetingDetector()
    : TitledAppMeetingDetector(QStringLiteral("Zoom"),
        { QStringLiteral("us.zoom.xos"), QStringLiteral("us.zoom.video"),
            QStringLiteral("us.zoom.videomeeting") },
        MeetingPatternMatcher::zoomPatterns())
{
}

GenericMeetingAppDetector::GenericMeetingAppDetector(QString meetingAppName)
    : m_appName(std::move(meetingAppName))
{
}

const QHash<QString, QString>& GenericMeetingAppDetector::knownApps()
{
    // A function-local static: built once, safely against concurrent first use.
    static const QHash<QString, QString> apps {
        { QStringLiteral("com.tinyspeck.slackmacgap"), QStringLiteral("Slack") },
        { QStringLiteral("com.hnc.Discord"), QStringLiteral("Discord") },
        { QStringLiteral("com.cisco.webexmeetingsapp"), QStringLiteral("Webex") },
        { QStringLiteral("com.webex.meetingmanager"), QStringLiteral("Webex") },
        { QStringLiteral("Cisco-Systems.Spark"), QStringLiteral("Webex") },
        { QStringLiteral("com.skype.skype"), QStringLiteral("Skype") },
        { QStringLiteral("com.microsoft.SkypeForBusiness"), QStringLiteral("Skype for Business") },
        { QStringLiteral("com.citrixonline.GoToMeeting"), QStringLiteral("GoToMeeting") },
        { QStringLiteral("com.logmein.GoToMeeting"), QStringLiteral("GoToMeeting") },
        { QStringLiteral("com.ringcentral.glip"), QStringLiteral("RingCentral") },
        { QStringLiteral("com.ringcentral.ringcentral"), QStringLiteral("RingCentral") },
        { QStringLiteral("com.apple.FaceTime"), QStringLiteral("FaceTime") },
        { QStringLiteral("app.around.desktop"), QStringLiteral("Around") },
        { QStringLiteral("us.bluejeans.BlueJeans"), QStringLiteral("BlueJeans") },
        { QStringLiteral("com.bluejeansnet.BlueJeans"), QStringLiteral("BlueJeans") },
    };
    return apps;
}

const QSet<QString>& GenericMeetingAppDetector::supportedBundleIdentifiers() const
{
    static const QSet<QString> ids = [] {
        QSet<QString> keys;
        for (auto it = knownApps().cbegin(); it != knownApps().cend(); ++it)
            keys.insert(it.key());
        return keys;
    }();
    return ids;
}

MeetingDetectionResult GenericMeetingAppDetector::detectMeeting(
    WindowList, bool isCapturingAudio, const QSet<QString>& capturingBundleIDs) const
{
    if (!isCapturingAudio)
        return MeetingDetectionResult::inactive();
    QStringList names;
    for (const QString& id : capturingBundleIDs) {
        const auto it = knownApps().constFind(id);
        if (it != knownApps().cend())
            names.append(it.value());
    }
    // Plain code-point order, so the answer does not depend on the locale or the set's order.
    std::sort(names.begin(), names.end());
    const QString name = names.isEmpty() ? QStringLiteral("Meeting") : names.first();
    return activeResult(name + QStringLiteral(" meeting"), name);
}

BrowserMeetingDetector::BrowserMeetingDetector()
    : m_bundleIDs {
        QStringLiteral("com.google.Chrome"),
        QStringLiteral("com.google.Chrome.canary"),
        QStringLiteral("com.apple.Safari"),
        QStringLiteral("com.apple.SafariTechnologyPreview"),
        QStringLiteral("org.mozilla.firefox"),
        QStringLiteral("com.microsoft.edgemac"),
        QStringLiteral("company.thebrowser.Browser"),
        QStringLiteral("com.brave.Browser"),
        QStringLiteral("com.operasoftware.Opera"),
        QStringLiteral("com.vivaldi.Vivaldi"),
    }
    , m_markers {
        { QStringLiteral("meet.google.com"), QStringLiteral("Google Meet") },
        { QStringLiteral("google meet"), QStringLiteral("Google Meet") },
        { QStringLiteral("teams.microsoft.com"), QStringLiteral("Microsoft Teams") },
        { QStringLiteral("teams.live.com"), QStringLiteral("Microsoft Teams") },
        { QStringLiteral("microsoft teams"), QStringLiteral("Microsoft Teams") },
        { QStringLiteral("meet.jit.si"), QStringLiteral("Jitsi") },
        { QStringLiteral("jitsi"), QStringLiteral("Jitsi") },
        { QStringLiteral("whereby.com"), QStringLiteral("Whereby") },
        { QStringLiteral("whereby"), QStringLiteral("Whereby") },
        { QStringLiteral("zoom.us"), QStringLiteral("Zoom") },
        { QStringLiteral("zoom meeting"), QStringLiteral("Zoom") },
        { QStringLiteral("webex"), QStringLiteral("Webex") },
        { QStringLiteral("app.gather.town"), QStringLiteral("Gather") },
        { QStringLiteral("around.co"), QStringLiteral("Around") },
    }
{
}

MeetingDetectionResult BrowserMeetingDetector::detectMeeting(
    WindowList windows, bool isCapturingAudio, const QSet<QString>&) const
{
    if (!isCapturingAudio)
        return MeetingDetectionResult::inactive();
    std::optional<MeetingDetectionResult> found
        = firstDecidingTitle(windows, [this](const QString& title) -> std::optional<MeetingDetectionResult> {
              const QString lowered = lowerComposedTitle(title);
              for (const auto& [marker, service] : m_markers) {
                  if (titleContains(lowered, marker))
                      return activeResult(title, service);
              }
              return std::nullopt;
          });
    // A browser that merely plays or records audio is not a meeting.
    return found ? std::move(*found) : MeetingDetectionResult::inactive();
}

} // namespace velquin
