#include "Transcription/SpeakerAttachment.h"

#include <QtTest>

using namespace velquin;

namespace {

WordTiming word(const char* text, float start, float end)
{
    WordTiming w;
    w.word = QString::fromUtf8(text);
    w.start = start;
    w.end = end;
    return w;
}

TranscriptionSegment segmentOf(QList<WordTiming> words)
{
    TranscriptionSegment s;
    s.start = words.front().start;
    s.end = words.back().end;
    s.words = words;
    return s;
}

SpeakerSegment spoken(QList<int> ids, float start, float end)
{
    SpeakerSegment s;
    s.speakerIDs = ids;
    s.start = start;
    s.end = end;
    return s;
}

// Each sub-segment as "text|speakers|start-end".
QStringList describe(const QList<SpeakerSegment>& parts)
{
    QStringList out;
    for (const SpeakerSegment& p : parts) {
        QStringList ids;
        for (int id : p.speakerIDs)
            ids << QString::number(id);
        out << QStringLiteral("%1|%2|%3-%4")
                   .arg(p.text(), ids.join(QLatin1Char(',')))
                   .arg(double(p.start), 0, 'f', 2)
                   .arg(double(p.end), 0, 'f', 2);
    }
    return out;
}

} // namespace

class TestSpeakerAttachment : public QObject
{
    Q_OBJECT

private slots:
    void subSegmentsGetTheirSpeaker_data()
    {
        QTest::addColumn<QList<WordTiming>>("words");
        QTest::addColumn<QList<SpeakerSegment>>("diarized");
        QTest::addColumn<QStringList>("expected");
        const QList<WordTiming> three { word("Hello", 0.0f, 0.5f), word(" there", 0.6f, 0.9f),
            word(" yes", 1.5f, 1.8f) };
        QTest::newRow("cut at the pause, one speaker each")
            << three << QList<SpeakerSegment> { spoken({ 0 }, 0.0f, 1.2f), spoken({ 1 }, 1.3f, 2.0f) }
            << QStringList { "Hello there|0|0.00-0.90", " yes|1|1.50-1.80" };
        QTest::newRow("a gap of the threshold does not cut")
            << QList<WordTiming> { word("a", 0.0f, 0.5f), word(" b", 0.65f, 1.0f) }
            << QList<SpeakerSegment> { spoken({ 0 }, 0.0f, 0.55f), spoken({ 1 }, 0.55f, 1.0f) }
            << QStringList { "a b|0|0.00-1.00" };
        QTest::newRow("whoever talks most")
            << three << QList<SpeakerSegment> { spoken({ 0 }, 0.0f, 0.3f), spoken({ 1 }, 0.3f, 2.0f) }
            << QStringList { "Hello there|1|0.00-0.90", " yes|1|1.50-1.80" };
        QTest::newRow("nobody talking") << three << QList<SpeakerSegment> { spoken({ 2 }, 5.0f, 6.0f) }
                                        << QStringList { "Hello there||0.00-0.90", " yes||1.50-1.80" };
        QTest::newRow("talking over each other")
            << three
            << QList<SpeakerSegment> { spoken({ 1 }, 0.0f, 0.4f), spoken({ 0, 1 }, 0.4f, 1.0f),
                   spoken({ 0 }, 1.0f, 1.6f), spoken({ 2 }, 1.6f, 1.8f) }
            << QStringList { "Hello there|1|0.00-0.90", " yes|2|1.50-1.80" };
        // Diarised segments out of order and one inside another still count.
        QTest::newRow("out of order, nested")
            << three
            << QList<SpeakerSegment> { spoken({ 3 }, 1.4f, 1.9f), spoken({ 0 }, 0.0f, 1.0f),
                   spoken({ 4 }, 0.2f, 0.3f) }
            << QStringList { "Hello there|0|0.00-0.90", " yes|3|1.50-1.80" };
        QTest::newRow("a tie goes to the lowest id")
            << three << QList<SpeakerSegment> { spoken({ 5 }, 1.5f, 1.65f), spoken({ 4 }, 1.65f, 1.8f) }
            << QStringList { "Hello there||0.00-0.90", " yes|4|1.50-1.80" };
    }

    void subSegmentsGetTheirSpeaker()
    {
        QFETCH(QList<WordTiming>, words);
        QFETCH(QList<SpeakerSegment>, diarized);
        QFETCH(QStringList, expected);
        TranscriptionResult record;
        record.segments = { segmentOf(words) };
        DiarizationResult result;
        result.segments = diarized;
        const auto parts = attachSpeakersToWords({ record }, result, SpeakerAttachmentStrategy {});
        QCOMPARE(parts.size(), 1);
        QCOMPARE(describe(parts[0]), expected);
    }

    void recordsAndSegmentsWithoutWords()
    {
        TranscriptionResult first, second;
        first.segments = { segmentOf({ word("one", 0.0f, 1.0f) }) };
        TranscriptionSegment bare;
        bare.start = 2.0f;
        bare.end = 4.0f;
        bare.text = QStringLiteral("no words");
        second.segments = { bare, segmentOf({ word("two", 5.0f, 5.5f) }) };
        DiarizationResult result;
        result.segments = { spoken({ 0 }, 0.0f, 1.0f), spoken({ 1 }, 2.0f, 6.0f) };
        const auto parts = attachSpeakersToWords({ first, second, TranscriptionResult {} }, result, {});
        QCOMPARE(parts.size(), 3);
        QCOMPARE(describe(parts[0]), QStringList { "one|0|0.00-1.00" });
        // A segment without word timings stays whole and has no words (so no text).
        QCOMPARE(describe(parts[1]), (QStringList { "|1|2.00-4.00", "two|1|5.00-5.50" }));
        QVERIFY(parts[2].isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestSpeakerAttachment)
#include "TestSpeakerAttachment.moc"
