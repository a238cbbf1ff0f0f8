#include "Transcription/RecordingSpeakerStore.h"

#include "Platform/Log.h"
#include "Platform/Paths.h"
#include "Platform/PrivateFile.h"
#include "Transcription/SpeakerFileFormat.h"

#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace velquin {

namespace {
const QLoggingCategory& lc()
{
    return logCategory("Diarization");
}

// A speaker file holds a few thousand turns at most; anything far larger is not ours.
constexpr qint64 kMaxSpeakerFileBytes = 64 * 1024 * 1024;
} // namespace

QString RecordingSpeakerStore::defaultDirectory()
{
    return paths::dataDirectory() + QStringLiteral("/Speakers");
}

RecordingSpeakerStore& RecordingSpeakerStore::shared()
{
    static RecordingSpeakerStore store;
    return store;
}

RecordingSpeakerStore::RecordingSpeakerStore(std::optional<QString> directory)
    : m_directory(directory.value_or(defaultDirectory()))
{
}

QString RecordingSpeakerStore::fileLocation(const QString& recordingID) const
{
    // Ids are plain tokens (UUIDs); anything else could name another recording's file or leave the
    // folder, so it names no file at all.
    static const QRegularExpression plainToken(QStringLiteral("^[A-Za-z0-9_-][A-Za-z0-9._-]*$"));
    if (!plainToken.match(recordingID).hasMatch())
        return {};
    return m_directory + QLatin1Char('/') + recordingID + QStringLiteral(".json");
}

std::optional<RecordingSpeakerSet> RecordingSpeakerStore::load(const QString& recordingID)
{
    if (const auto it = m_cache.constFind(recordingID); it != m_cache.cend())
        return *it;
    std::optional<RecordingSpeakerSet> set;
    // A file still in the way is not cached: it is tried again next time, and never written over.
    if (readFile(recordingID, &set))
        m_cache.insert(recordingID, set);
    return set;
}

bool RecordingSpeakerStore::readFile(const QString& recordingID, std::optional<RecordingSpeakerSet>* set) const
{
    const QString path = fileLocation(recordingID);
    if (path.isEmpty())
        return true;
    const files::KeptRead read = files::readOrSetAside(path, kMaxSpeakerFileBytes, [&](const QByteArray& data) {
        try {
            *set = RecordingSpeakerSet::fromJson(data);
            return QString();
        } catch (const JSONDecodingError& error) {
            return error.errorDescription();
        }
    });
    switch (read.status) {
    case files::KeptRead::Status::Read:
    case files::KeptRead::Status::Missing:
        return true;
    case files::KeptRead::Status::SetAside:
        qCCritical(lc()).noquote() << QStringLiteral("[Diarize] speaker data unreadable for %1: %2; kept as %3")
                                          .arg(recordingID, read.problem, read.asidePath);
        return true;
    case files::KeptRead::Status::InTheWay:
        break;
    }
    qCCritical(lc()).noquote()
        << QStringLiteral("[Diarize] speaker data unreadable for %1: %2").arg(recordingID, read.problem);
    return false;
}

bool RecordingSpeakerStore::save(const RecordingSpeakerSet& set, const QString& recordingID)
{
    const auto fail = [&](const QString& why) {
        qCCritical(lc()).noquote()
            << QStringLiteral("[Diarize] failed to save speaker data for %1: %2").arg(recordingID, why);
        return false;
    };
    const QString path = fileLocation(recordingID);
    if (path.isEmpty())
        return fail(QStringLiteral("the recording id cannot name a file"));
    // What is on disk and was never read is read first, so that an unreadable file is set aside
    // rather than replaced.
    if (std::optional<RecordingSpeakerSet> unused; !m_cache.contains(recordingID) && !readFile(recordingID, &unused))
        return fail(QStringLiteral("the unreadable file %1 is in the way").arg(path));
    QByteArray data;
    try {
        data = set.toJson();
    } catch (const Error& error) {
        return fail(error.errorDescription());
    }
    QString why;
    if (!files::writePrivateFile(path, data, &why))
        return fail(why);
    m_cache.insert(recordingID, set);
    return true;
}

void RecordingSpeakerStore::remove(const QString& recordingID)
{
    if (const QString path = fileLocation(recordingID); !path.isEmpty())
        ::unlink(QFile::encodeName(path).constData());
    m_cache.insert(recordingID, std::nullopt);
}

QStringList RecordingSpeakerStore::speakerNames(const QString& recordingID)
{
    QStringList names;
    if (const std::optional<RecordingSpeakerSet> set = load(recordingID))
        for (const RecordingSpeakerSet::SpeakerRow& row : set->rows())
            if (row.name)
                names.append(*row.name);
    return names;
}

} // namespace velquin
