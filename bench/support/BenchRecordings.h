#pragma once

// Recordings as a long-time user has them, for the benchmarks of the store, the panel and the
// screens: meetings of an hour with their transcripts and summaries, and a three-hour meeting with
// its speaker turns and a long Markdown summary.

#include "Platform/Async.h"
#include "Store/RecordingRepositoryType.h"
#include "Transcription/RecordingSpeakerSet.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QStringList>
#include <QUrl>
#include <QUuid>

namespace velquin::bench {

// `words` words of meeting talk; with `marked`, some words carry inline Markdown.
inline QString prose(QRandomGenerator& random, int words, bool marked = false)
{
    static const char* const vocabulary[] = { "the", "budget", "we", "should", "ship", "release", "meeting",
        "customer", "action", "item", "next", "week", "agreed", "review", "design", "team", "deadline",
        "pricing", "decision", "follow", "up", "on", "numbers", "quarter", "Müller", "réunion" };
    QStringList out;
    for (int i = 0; i < words; ++i) {
        static const char* const marks[] = { "**", "*", "`" };
        const int pick = random.bounded(int(std::size(vocabulary)));
        const QString word = QString::fromUtf8(vocabulary[pick]);
        // Every third word of the vocabulary is marked: bold, emphasis or code in turn.
        const QLatin1String mark(marked && pick % 3 == 0 ? marks[pick / 3 % 3] : "");
        out << mark + word + mark;
    }
    return out.join(QLatin1Char(' '));
}

// Minutes of a long meeting: headings, paragraphs, tables and task lists, topic after topic until
// the text reaches `minimumBytes` (the default, 12 topics: about 20 KB). `detailed` adds a nested
// point under every action item and inline Markdown in the words.
inline QString longSummary(QRandomGenerator& random, qsizetype minimumBytes = 0, bool detailed = false)
{
    QString md = QStringLiteral("# Quarterly planning\n\nAttendees: Anna, Marc, Dora, Kit\n\n");
    for (int topic = 1; topic <= 12 || md.toUtf8().size() < minimumBytes; ++topic) {
        md += QStringLiteral("## %1. %2\n\n%3\n\n")
                  .arg(topic)
                  .arg(prose(random, 4, detailed), prose(random, 80, detailed));
        md += QStringLiteral("| Item | Owner | Due |\n|--|--|--|\n");
        for (int row = 0; row < 4; ++row)
            md += QStringLiteral("| %1 | Anna | week %2 |\n").arg(prose(random, 5, detailed)).arg(row + 1);
        md += QStringLiteral("\n### Action items\n\n");
        for (int item = 0; item < 5; ++item) {
            md += QStringLiteral("- [%1] %2\n")
                      .arg(item % 2 ? QStringLiteral(" ") : QStringLiteral("x"), prose(random, 12, detailed));
            if (detailed)
                md += QStringLiteral("  - %1\n").arg(prose(random, 8, detailed));
        }
        md += QStringLiteral("\n");
    }
    return md;
}

// Four speakers taking a turn every 5.4 s (2,000 turns in three hours, about 90 bytes each).
inline RecordingSpeakerSet speakerSet(int minutes, QRandomGenerator& random)
{
    const int turnCount = minutes * 60 * 2000 / (180 * 60);
    QList<SpeakerTurn> turns;
    for (int i = 0; i < turnCount; ++i)
        turns.append({ i % 4, prose(random, 15), i * 5.4, i * 5.4 + 5.0 });
    QMap<int, std::vector<float>> centroids;
    for (int c = 0; c < 4; ++c)
        centroids.insert(c, std::vector<float>(256, float(c + 1) / 10.f));
    return RecordingSpeakerSet(turns, centroids, {}, QDateTime::currentDateTimeUtc());
}

// `count` finished one-hour recordings, one an hour from 400 days ago, with 60 KB transcripts and
// a short summary; their audio would be in `recordingsFolder` (no files are made). Their ids.
inline QStringList addHourLongRecordings(RecordingRepositoryType& repository, int count, const QString& recordingsFolder)
{
    const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-400);
    QString transcript;
    while (transcript.size() < 60 * 1024)
        transcript += QStringLiteral("we agreed to ship the release next week and review the budget ");
    QStringList ids;
    for (int i = 0; i < count; ++i) {
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        async::waitFor(repository.createRecording(id, start.addSecs(i * 3600),
            QUrl::fromLocalFile(recordingsFolder + QLatin1Char('/') + id + QStringLiteral("_1.caf")), std::nullopt,
            true, QStringLiteral("Zoom")));
        async::waitFor(repository.mutateRecording(id, [&](UserRecording& row) {
            row.transcriptionText = transcript;
            row.summaryText = QStringLiteral("# Weekly sync\n\nNotes.");
            row.endDate = start.addSecs(i * 3600 + 3600);
            row.state = rawValue(RecordingProcessingState::completed);
        }));
        ids << id;
    }
    return ids;
}

} // namespace velquin::bench
