#pragma once

#include "Audio/AudioProcess.h"
#include "Detection/ProcessInspector.h"
#include "Platform/Processes.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>

namespace velquin {

class SoundServerConnection;
struct SoundStream;

// The known meeting applications, in the order their rows are listed.
const QStringList& meetingAppBundleIDs();
bool isMeetingApp(const AudioProcess& process);

// Whether `a` is listed before `b`: meeting applications first, then those running audio, then by
// name as a file manager sorts (case-insensitive, numbers by value).
bool processOrdering(const AudioProcess& a, const AudioProcess& b);
// Name comparison used for every list the user sees.
int localizedStandardCompare(const QString& a, const QString& b);

// Splits a list into the groups "Apps" and "Processes", each keeping the list's order.
QList<AudioProcessGroup> makeProcessGroups(const QList<AudioProcess>& processes);

class AudioProcessDetectionServiceType
{
public:
    virtual ~AudioProcessDetectionServiceType() = default;
    // Every program with a stream on the sound server, joined with the running applications, in
    // display order. Throws SoundServerError when the streams cannot be listed.
    virtual QList<AudioProcess> readProcesses(const QList<RunningApplication>& runningApplications) = 0;
};

// Lists the programs that play or record through the sound server. One record per process (a program
// with several streams is listed once, running audio when any of its streams runs); our own streams
// and streams without a process are left out. Applications the identity table knows carry its
// identifier as their bundle identifier, so the meeting lists and detectors recognise them.
class AudioProcessDetectionService : public AudioProcessDetectionServiceType
{
public:
    // `connection` may be null: the service then connects on first use and again after the server
    // went away.
    AudioProcessDetectionService(std::shared_ptr<SoundServerConnection> connection,
        std::shared_ptr<const DesktopEntryIndex> desktopEntries);

    QList<AudioProcess> readProcesses(const QList<RunningApplication>& runningApplications) override;

    std::shared_ptr<SoundServerConnection> connection();

private:
    std::shared_ptr<SoundServerConnection> m_connection;
    std::shared_ptr<const DesktopEntryIndex> m_desktopEntries;
};

class AudioCaptureActivityProviding
{
public:
    virtual ~AudioCaptureActivityProviding() = default;
    // The bundle identifiers of the programs recording audio input now. Never throws.
    virtual QSet<QString> bundleIDsCapturingAudio() = 0;
};

// Answers from the sound server's capture streams: a running (not paused) stream from a real input
// (not the monitor of an output), of a process other than ours, whose program has a bundle
// identifier. A server that cannot be asked answers the empty set.
class CoreAudioCaptureActivityProvider : public AudioCaptureActivityProviding
{
public:
    CoreAudioCaptureActivityProvider(std::shared_ptr<SoundServerConnection> connection,
        std::shared_ptr<const ApplicationResolver> resolver);

    QSet<QString> bundleIDsCapturingAudio() override;

private:
    std::shared_ptr<SoundServerConnection> m_connection;
    std::shared_ptr<const ApplicationResolver> m_resolver;
};

// The bundle identifiers of the programs behind `captureStreams` that record a real input now: streams
// of the monitor of an output, paused streams and those of process `self` do not count.
QSet<QString> bundleIDsCapturing(
    const QList<SoundStream>& captureStreams, const ApplicationResolver& resolver, std::int32_t self);

// Connects to this session's sound server for detection; null when there is none (logged).
std::shared_ptr<SoundServerConnection> connectForDetection(
    const std::shared_ptr<SoundServerConnection>& existing);

} // namespace velquin
