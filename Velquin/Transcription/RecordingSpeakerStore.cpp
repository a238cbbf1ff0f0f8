#include "Transcription/RecordingSpeakerStore.h"

#include "Platform/Log.h"
#include "Platform/Paths.h"
#include "Platform/PrivateFile.h"
#include "Transcription/SpeakerFileFormat.h"

#include <QFile>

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
    if (recordingID.contains(QChar(u'\0')))
        return {};
    QString name = recordingID;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    name.replace(QStringLiteral(".."), QStringLiteral("_"));
    return m_directory + QLatin1Char('/') + name + QStringLiteral(".json");
}

std::optional<RecordingSpeakerSet> RecordingSpeakerStore::load(const QString& recordingID)
{
    if (const auto it = m_cache.constFind(recordingID); it != m_cache.cend())
        return *it;
    std::optional<RecordingSpeakerSet> set = readFile(recordingID);
    m_cache.insert(recordingID, set);
    return set;
}

std::optional<RecordingSpeakerSet> RecordingSpeakerStore::readFile(const QString& recordingID) const
{
    const QString path = fileLocation(recordingID);
    if (path.isEmpty())
        return std::nullopt;
    const files::ReadResult read = files::readSmallFile(path, kMaxSpeakerFileBytes);
    if (read.status == files::ReadResult::Status::Missing)
        return std::nullopt;
    if (read.status == files::ReadResult::Status::Failed) {
        qCCritical(lc()).noquote()
            << QStringLiteral("[Diarize] speaker data unreadable for %1: %2").arg(recordingID, read.error);
        return std::nullopt;
    }
    try {
        return RecordingSpeakerSet::fromJson(read.data);
    } catch (const JSONDecodingError& error) {
        qCCritical(lc()).noquote() << QStringLiteral("[Diarize] speaker data unreadable for %1: %2")
                                          .arg(recordingID, error.errorDescription());
        return std::nullopt;
    }
}

void RecordingSpeakerStore::save(const RecordingSpeakerSet& set, const QString& recordingID)
{
    const auto fail
        = [&](const QString& why) {
              qCCritical(lc()).noquote()
                  << QStringLiteral("[Diarize] failed to save speaker data for %1: %2").arg(recordingID, why);
          };
    const QString path = fileLocation(recordingID);
    if (path.isEmpty())
        return fail(QStringLiteral("the recording id cannot name a file"));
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
