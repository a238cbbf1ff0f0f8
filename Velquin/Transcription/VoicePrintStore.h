#pragma once

#include "Transcription/VoicePrint.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace velquin {

class Defaults;

// The voices of the speakers the user has named, kept on this computer only in
// <data>/Velquin/voiceprints.json (owner-only, written atomically after every change), and the
// matching of new speaker clusters against them.
//
// The list in memory is the truth while the program runs; the file is read once, at construction.
// A file that exists but cannot be read or decoded is never written over: it is moved aside as
// "voiceprints.json.unreadable-<time>" and logged, and the store starts empty. When it cannot even
// be moved aside, the store keeps its changes in memory only and refuses to save until the file is
// dealt with. Used on the main thread only.
class VoicePrintStore : public QObject
{
    Q_OBJECT

public:
    static constexpr int kMaxPrintsPerSpeaker = 8;

    static QString defaultFileURL();
    static VoicePrintStore& shared();

    explicit VoicePrintStore(std::optional<QString> fileURL = std::nullopt, QObject* parent = nullptr);

    const QList<KnownSpeaker>& speakers() const { return m_speakers; }
    QString fileURL() const { return m_fileURL; }
    // Enrolment dates come from here (tests set a clock of their own).
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }
    // Where an unreadable file found at start was moved, if one was.
    std::optional<QString> setAsideFile() const { return m_setAside; }

    // The changing calls below return whether the change reached the file (true when nothing had to
    // change); when it did not, saveFailed() also says why and the change stays in memory only.

    // Learns `vector` as a print of `name` (trimmed); a print of the same recording and cluster is
    // replaced, wherever it was. Blank names and empty vectors are ignored.
    bool enroll(const QString& name, const std::vector<float>& vector,
        const std::optional<QString>& recordingID, std::optional<int> clusterID);
    // Drops the prints taken from one recording's cluster, and speakers left without prints.
    bool removePrints(const std::optional<QString>& recordingID, std::optional<int> clusterID, bool save);
    // Forgets the speaker of that name (compared lower-cased). An unreadable store set aside at start
    // (setAsideFile()) is not read, so it may still hold that speaker's voice.
    bool forget(const QString& name);
    // Forgets everyone, and also deletes every unreadable store set aside next to the file: forgetting
    // all voices leaves none on disk.
    bool forgetAll();
    // Every speaker's name, in the user's collation, case-insensitive.
    QStringList knownNames() const;
    // Writes the list; a failure is logged and signalled, the change stays in memory. False when not
    // written.
    bool save();

    // Names for the clusters that sound like known speakers, keyed by cluster id. Settings come
    // from `defaults` (the user's settings when not given), read afresh on every call.
    QMap<int, QString> match(const QMap<int, std::vector<float>>& centroids) const;
    QMap<int, QString> match(const QMap<int, std::vector<float>>& centroids, const Defaults& defaults) const;

    // Cosine distance between a print and a centroid, clamped to 0...2; 1 when either is empty or
    // silent or their lengths differ.
    static float distance(const std::vector<float>& print, const std::vector<float>& centroid);

    // The matching settings and their defaults.
    static bool recallSpeakersEnabled(const Defaults& defaults);
    static double voicePrintMatchThreshold(const Defaults& defaults);
    static double voicePrintMatchMargin(const Defaults& defaults);

signals:
    void speakersChanged();
    // A change could not be written to the file; `reason` is fit to show the user.
    void saveFailed(const QString& reason);

private:
    void load();
    void setSpeakers(QList<KnownSpeaker> speakers);
    bool removeSetAsideFiles();

    QList<KnownSpeaker> m_speakers;
    QString m_fileURL;
    std::function<QDateTime()> m_clock;
    std::optional<QString> m_setAside;
    bool m_saveRefused = false; // an unreadable file we could not move aside is still in the way
};

} // namespace velquin
