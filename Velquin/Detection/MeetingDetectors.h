#pragma once

#include "Detection/MeetingPatternMatcher.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace velquin {

struct MeetingDetectionResult
{
    using MeetingConfidence = velquin::MeetingConfidence;

    bool isActive = false;
    std::optional<QString> title;
    MeetingConfidence confidence = MeetingConfidence::low;
    // The conferencing service, when the detector can tell it.
    std::optional<QString> appName;

    static MeetingDetectionResult inactive() { return {}; }
};

// A window as the detectors see it: only its title, absent when the window has none.
class WindowTitleProviding
{
public:
    virtual ~WindowTitleProviding() = default;
    virtual std::optional<QString> title() const = 0;
};

using WindowList = std::span<const WindowTitleProviding* const>;

// One family of conferencing applications. Detectors keep no state between calls: their answer is
// only the returned result.
class MeetingDetectorType
{
public:
    virtual ~MeetingDetectorType() = default;

    // Never change: results travel only through detectMeeting().
    bool isMeetingActive() const { return false; }
    std::optional<QString> meetingTitle() const { return std::nullopt; }

    virtual QString meetingAppName() const = 0;
    virtual const QSet<QString>& supportedBundleIdentifiers() const = 0;
    // `windows`: the windows of this detector's applications, in window-list order.
    // `capturingBundleIDs`: the detector's applications that capture audio input now.
    virtual MeetingDetectionResult detectMeeting(
        WindowList windows, bool isCapturingAudio, const QSet<QString>& capturingBundleIDs) const = 0;
};

// Teams and Zoom: while the application captures audio input it is in a meeting; the first window
// whose title looks like a meeting names it.
class TitledAppMeetingDetector : public MeetingDetectorType
{
public:
    QString meetingAppName() const override { return m_appName; }
    const QSet<QString>& supportedBundleIdentifiers() const override { return m_bundleIDs; }
    MeetingDetectionResult detectMeeting(
        WindowList windows, bool isCapturingAudio, const QSet<QString>& capturingBundleIDs) const override;

    const MeetingPatternMatcher& patternMatcher() const { return m_patternMatcher; }

protected:
    TitledAppMeetingDetector(QString appName, QSet<QString> bundleIDs, std::vector<MeetingPattern> patterns);

private:
    QString m_appName;
    QSet<QString> m_bundleIDs;
    MeetingPatternMatcher m_patternMatcher;
};

class TeamsMeetingDetector : public TitledAppMeetingDetector
{
public:
    TeamsMeetingDetector();
};

class ZoomMeetingDetector : public TitledAppMeetingDetector
{
public:
    ZoomMeetingDetector();
};

// Other conferencing and chat applications, named from the table of known applications.
class GenericMeetingAppDetector : public MeetingDetectorType
{
public:
    explicit GenericMeetingAppDetector(QString meetingAppName);

    QString meetingAppName() const override { return m_appName; }
    const QSet<QString>& supportedBundleIdentifiers() const override;
    MeetingDetectionResult detectMeeting(
        WindowList windows, bool isCapturingAudio, const QSet<QString>& capturingBundleIDs) const override;

    // Bundle identifier -> application name; built once per process.
    static const QHash<QString, QString>& knownApps();

private:
    QString m_appName;
};

// Meetings held in a web browser: a browser counts only when a window title names a meeting service.
class BrowserMeetingDetector : public MeetingDetectorType
{
public:
    BrowserMeetingDetector();

    QString meetingAppName() const override { return QStringLiteral("Browser meeting"); }
    const QSet<QString>& supportedBundleIdentifiers() const override { return m_bundleIDs; }
    MeetingDetectionResult detectMeeting(
        WindowList windows, bool isCapturingAudio, const QSet<QString>& capturingBundleIDs) const override;

    // (lower-case marker, service name), in the order they are tried.
    const std::vector<std::pair<QString, QString>>& meetingMarkers() const { return m_markers; }

private:
    QSet<QString> m_bundleIDs;
    std::vector<std::pair<QString, QString>> m_markers;
};

} // namespace velquin
