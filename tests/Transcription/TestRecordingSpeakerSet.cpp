#include "Transcription/RecordingSpeakerSet.h"
#include "Transcription/RecordingSpeakerStore.h"
#include "Transcription/VoicePrint.h"

#include "../Audio/AudioTestSupport.h"
#include "LogCapture.h"
#include "TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>
#include <QtTest>

#include <cmath>
#include <limits>

#include <sys/stat.h>

using namespace velquin;

namespace {

SpeakerTurn turn(std::optional<int> cluster, const QString& text, double start, double end)
{
    return SpeakerTurn { cluster, text, start, end };
}

// Clusters 5 (named with blanks around), 2 (a name of blanks only), a turn nobody claimed, 5 again,
// and 9 whose only turn ends before it starts. Cluster 7 has a centroid but never speaks.
RecordingSpeakerSet sampleSet()
{
    const QList<SpeakerTurn> turns {
        turn(5, QStringLiteral("Hello all."), 0, 4),
        turn(2, QStringLiteral("Hi."), 4, 6),
        turn(std::nullopt, QStringLiteral("(music)"), 6, 7),
        turn(5, QStringLiteral("Let's start."), 7, 11),
        turn(2, QStringLiteral("Sure."), 11, 14),
        turn(9, QStringLiteral("Late."), 20, 19),
    };
    const QMap<int, std::vector<float>> centroids { { 5, { 1.f, 0.5f, -2.f } }, { 7, { 0.f, 1.f, 0.f } } };
    const QMap<int, QString> names { { 5, QStringLiteral("  Ana \n") }, { 2, QStringLiteral("   ") } };
    return RecordingSpeakerSet(
        turns, centroids, names, QDateTime::fromSecsSinceEpoch(1'700'000'000, QTimeZone::utc()));
}

} // namespace

class TestRecordingSpeakerSet : public QObject
{
    Q_OBJECT

private slots:
    void fallbackLabelsCountLikeSpreadsheetColumns_data()
    {
        QTest::addColumn<int>("position");
        QTest::addColumn<QString>("label");
        QTest::newRow("first") << 0 << QStringLiteral("Speaker A");
        QTest::newRow("26th") << 25 << QStringLiteral("Speaker Z");
        QTest::newRow("27th") << 26 << QStringLiteral("Speaker AA");
        QTest::newRow("52nd") << 51 << QStringLiteral("Speaker AZ");
        QTest::newRow("53rd") << 52 << QStringLiteral("Speaker BA");
        QTest::newRow("702nd") << 701 << QStringLiteral("Speaker ZZ");
        QTest::newRow("703rd") << 702 << QStringLiteral("Speaker AAA");
    }
    void fallbackLabelsCountLikeSpreadsheetColumns()
    {
        QFETCH(int, position);
        QFETCH(QString, label);
        QCOMPARE(RecordingSpeakerSet::fallbackLabel(position), label);
    }

    void rowsLabelsAndNamesFollowTheClusterOrder()
    {
        const RecordingSpeakerSet set = sampleSet();
        QCOMPARE(set.clusterIDs(), (QList<int> { 5, 2, 9 }));

        const QList<RecordingSpeakerSet::SpeakerRow> rows = set.rows();
        QCOMPARE(rows.size(), 3); // the centroid-only cluster 7 has no row
        QCOMPARE(rows[0].clusterID, 5);
        QCOMPARE(rows[0].name, std::optional<QString>(QStringLiteral("Ana")));
        QCOMPARE(rows[0].fallbackLabel, QStringLiteral("Speaker A"));
        QCOMPARE(rows[0].speakingTime, 8.0);
        QCOMPARE(rows[0].turnCount, 2);
        QCOMPARE(rows[0].sample->text, QStringLiteral("Hello all.")); // the earlier of two equally long turns
        QVERIFY(rows[0].hasCentroid);

        QCOMPARE(rows[1].name, std::nullopt); // blanks only: unnamed
        QCOMPARE(rows[1].sample->text, QStringLiteral("Sure.")); // strictly longer wins
        QVERIFY(!rows[1].hasCentroid);
        QCOMPARE(rows[2].speakingTime, 0.0); // end before start counts nothing
        QCOMPARE(rows[2].fallbackLabel, QStringLiteral("Speaker C"));

        QCOMPARE(set.labeledText(),
            QStringLiteral("Ana: Hello all.\n\nSpeaker B: Hi.\n\n(music)\n\nAna: Let's start.\n\n"
                           "Speaker B: Sure.\n\nSpeaker C: Late."));
        QCOMPARE(set.displayName(5), QStringLiteral("Ana"));
        QCOMPARE(set.displayName(2), QStringLiteral("Speaker B"));
        QCOMPARE(set.displayName(7), QStringLiteral("Speaker ?"));
        RecordingSpeakerSet named = set;
        named.names.insert(7, QStringLiteral(" Bo "));
        QCOMPARE(named.displayName(7), QStringLiteral("Bo"));
        QCOMPARE(named.names.value(5), QStringLiteral("  Ana \n")); // stored as entered

        const RecordingSpeakerSet empty({}, {}, {}, QDateTime::currentDateTimeUtc());
        QVERIFY(empty.rows().isEmpty());
        QCOMPARE(empty.labeledText(), QString());
        QCOMPARE(empty.centroidDimension, 0);
    }

    void constructorEncodesCentroidsAndCutsTheDate()
    {
        const QDateTime minute(QDate(2026, 3, 1), QTime(9, 30), QTimeZone::utc());
        const RecordingSpeakerSet set({}, { { 4, { 0.25f, -1.5f } } }, {}, minute.addMSecs(12'700));
        QCOMPARE(set.createdAt, minute.addSecs(12));
        QCOMPARE(set.centroidDimension, 2);
        QCOMPARE(VoicePrint::floatVector(set.centroids.value(4), 2),
            (std::optional<std::vector<float>>({ 0.25f, -1.5f })));
        // Little-endian float bytes: 0.25 = 00 00 80 3e.
        QCOMPARE(QByteArray::fromBase64(set.centroids.value(4).toLatin1()).left(4),
            QByteArray("\x00\x00\x80\x3e", 4));
    }

    void storeSavesPrivatelyAndReadsBack()
    {
        test::TestEnvironment env;
        const RecordingSpeakerSet set = sampleSet();
        {
            RecordingSpeakerStore store;
            QCOMPARE(store.directory(), env.dataHome() + QStringLiteral("/Velquin/Speakers"));
            store.save(set, QStringLiteral("rec-1"));
        }
        const QString path = env.dataHome() + QStringLiteral("/Velquin/Speakers/rec-1.json");
        struct stat st
        {
        };
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0600u);
        QCOMPARE(::stat(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0700u);

        const QJsonObject json = QJsonDocument::fromJson(test::readFile(path)).object();
        QCOMPARE(json.value(QStringLiteral("createdAt")).toString(), QStringLiteral("2023-11-14T22:13:20Z"));
        QCOMPARE(json.value(QStringLiteral("centroidDimension")).toInt(), 3);
        QVERIFY(json.value(QStringLiteral("centroids")).toObject().contains(QStringLiteral("7")));
        QVERIFY(!test::readFile(path).contains('\n')); // compact

        RecordingSpeakerStore fresh;
        QCOMPARE(fresh.load(QStringLiteral("rec-1")), std::optional<RecordingSpeakerSet>(set));
        QCOMPARE(fresh.speakerNames(QStringLiteral("rec-1")), QStringList { QStringLiteral("Ana") });
        QCOMPARE(fresh.speakerNames(QStringLiteral("nothing")), QStringList());
    }

    // Ids that are not plain tokens could leave the folder or share another recording's file
    // ("a/b" and "a_b"): they name no file at all.
    void idsThatAreNotPlainTokensAreRefused_data()
    {
        QTest::addColumn<QString>("id");
        QTest::newRow("slash") << QStringLiteral("a/b");
        QTest::newRow("parent") << QStringLiteral("../x");
        QTest::newRow("climb twice") << QStringLiteral("../../etc/passwd");
        QTest::newRow("dots only") << QStringLiteral("..");
        QTest::newRow("hidden") << QStringLiteral(".r");
        QTest::newRow("empty") << QString();
        QTest::newRow("NUL") << QStringLiteral("abc") + QChar(u'\0') + QStringLiteral("def");
    }
    void idsThatAreNotPlainTokensAreRefused()
    {
        QFETCH(QString, id);
        test::TestEnvironment env;
        const QString folder = env.root() + QStringLiteral("/speakers");
        test::LogCapture log;
        RecordingSpeakerStore store(folder);
        QVERIFY(!store.save(sampleSet(), id));
        QVERIFY(log.contains(QStringLiteral("[Diarize] failed to save speaker data for")));
        QVERIFY(!store.load(id));
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList());
        QCOMPARE(QDir(env.root()).entryList(QDir::Files), QStringList());
        QVERIFY(store.save(sampleSet(), QStringLiteral("9F1C-a_b.2")));
    }

    void cacheSparesTheDisk()
    {
        test::TestEnvironment env;
        const QString folder = env.root() + QStringLiteral("/speakers");
        RecordingSpeakerStore store(folder);
        QVERIFY(!store.load(QStringLiteral("r")));
        // A file that appears behind the store's back is not read: "none" was cached.
        RecordingSpeakerStore(folder).save(sampleSet(), QStringLiteral("r"));
        QVERIFY(!store.load(QStringLiteral("r")));

        store.save(sampleSet(), QStringLiteral("s"));
        QVERIFY(store.load(QStringLiteral("s")));
        store.remove(QStringLiteral("s"));
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/s.json")));
        RecordingSpeakerStore(folder).save(sampleSet(), QStringLiteral("s"));
        QVERIFY(!store.load(QStringLiteral("s"))); // known absent after remove
        store.remove(QStringLiteral("never-saved")); // a missing file is fine
    }

    void unreadableFilesReadAsNoSetAndStayOnDisk_data()
    {
        QTest::addColumn<QByteArray>("content");
        const QByteArray good = sampleSet().toJson();
        QTest::newRow("truncated") << good.left(good.size() / 2);
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("binary") << QByteArray("\x00\xff\xfe garbage", 11);
        QTest::newRow("array") << QByteArray("[]");
        QTest::newRow("no turns") << QByteArray(
            R"({"centroids":{},"names":{},"centroidDimension":0,"createdAt":"2026-01-01T00:00:00Z"})");
        QTest::newRow("fractional date") << QByteArray(
            R"({"turns":[],"centroids":{},"names":{},"centroidDimension":0,"createdAt":"2026-01-01T00:00:00.5Z"})");
        QTest::newRow("cluster key not a number") << QByteArray(
            R"({"turns":[],"centroids":{"x":"AAAA"},"names":{},"centroidDimension":1,"createdAt":"2026-01-01T00:00:00Z"})");
        QTest::newRow("name not a string") << QByteArray(
            R"({"turns":[],"centroids":{},"names":{"1":5},"centroidDimension":0,"createdAt":"2026-01-01T00:00:00Z"})");
        QTest::newRow("turn text missing") << QByteArray(
            R"({"turns":[{"start":0,"end":1}],"centroids":{},"names":{},"centroidDimension":0,"createdAt":"2026-01-01T00:00:00Z"})");
        QTest::newRow("fractional cluster") << QByteArray(
            R"({"turns":[{"clusterID":1.5,"text":"a","start":0,"end":1}],"centroids":{},"names":{},"centroidDimension":0,"createdAt":"2026-01-01T00:00:00Z"})");
    }
    void unreadableFilesReadAsNoSetAndStayOnDisk()
    {
        QFETCH(QByteArray, content);
        test::TestEnvironment env;
        const QString folder = env.root() + QStringLiteral("/speakers");
        test::writeFile(folder + QStringLiteral("/bad.json"), content);
        test::LogCapture log;
        RecordingSpeakerStore store(folder);
        QVERIFY(!store.load(QStringLiteral("bad")));
        QVERIFY(log.contains(QStringLiteral("[Diarize] speaker data unreadable for bad:")));

        // The names in it are the user's: the next save for that recording keeps them aside.
        QVERIFY(store.save(sampleSet(), QStringLiteral("bad")));
        const QStringList aside = QDir(folder).entryList({ QStringLiteral("bad.json.unreadable-*") }, QDir::Files);
        QCOMPARE(aside.size(), 1);
        QCOMPARE(test::readFile(folder + QLatin1Char('/') + aside[0]), content);
        QCOMPARE(RecordingSpeakerStore(folder).load(QStringLiteral("bad")), std::optional<RecordingSpeakerSet>(sampleSet()));
    }

    // A file found unreadable by a fresh store that saves without loading first is not replaced either.
    void saveWithoutLoadSetsAnUnreadableFileAside()
    {
        test::TestEnvironment env;
        const QString folder = env.root() + QStringLiteral("/speakers");
        test::writeFile(folder + QStringLiteral("/r.json"), "{\"turns\":");
        QVERIFY(RecordingSpeakerStore(folder).save(sampleSet(), QStringLiteral("r")));
        const QStringList aside = QDir(folder).entryList({ QStringLiteral("r.json.unreadable-*") }, QDir::Files);
        QCOMPARE(aside.size(), 1);
        QCOMPARE(test::readFile(folder + QLatin1Char('/') + aside[0]), QByteArray("{\"turns\":"));
    }

    void oversizedOrOddFilesAreNotRead()
    {
        test::TestEnvironment env;
        const QString folder = env.root() + QStringLiteral("/speakers");
        // A sparse file far larger than any speaker file: refused without reading it into memory.
        test::writeFile(folder + QStringLiteral("/huge.json"), "{");
        QVERIFY(QFile::resize(folder + QStringLiteral("/huge.json"), qint64(200) * 1024 * 1024));
        QDir().mkpath(folder + QStringLiteral("/folder.json/inside"));
        test::LogCapture log;
        RecordingSpeakerStore store(folder);
        QVERIFY(!store.load(QStringLiteral("huge")));
        QVERIFY(log.contains(QStringLiteral("[Diarize] speaker data unreadable for huge:")));
        const QStringList aside = QDir(folder).entryList({ QStringLiteral("huge.json.unreadable-*") }, QDir::Files);
        QCOMPARE(aside.size(), 1);
        QCOMPARE(QFileInfo(folder + QLatin1Char('/') + aside[0]).size(), qint64(200) * 1024 * 1024);

        // What cannot even be moved aside is never written over, and is looked at again next time.
        QVERIFY(!store.load(QStringLiteral("folder")));
        QVERIFY(log.contains(QStringLiteral("[Diarize] speaker data unreadable for folder:")));
        QVERIFY(!store.save(sampleSet(), QStringLiteral("folder")));
        QVERIFY(QFileInfo(folder + QStringLiteral("/folder.json/inside")).isDir());
        QDir(folder + QStringLiteral("/folder.json")).removeRecursively();
        test::writeFile(folder + QStringLiteral("/folder.json"), sampleSet().toJson());
        QCOMPARE(store.load(QStringLiteral("folder")), std::optional<RecordingSpeakerSet>(sampleSet()));
    }

    void savingTightensALooseOldFile()
    {
        test::TestEnvironment env;
        const QString folder = env.root() + QStringLiteral("/speakers");
        test::writeFile(folder + QStringLiteral("/r.json"), "old");
        QFile::setPermissions(folder + QStringLiteral("/r.json"),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                | QFileDevice::ReadOther);
        RecordingSpeakerStore(folder).save(sampleSet(), QStringLiteral("r"));
        struct stat st
        {
        };
        QCOMPARE(::stat(QFile::encodeName(folder + QStringLiteral("/r.json")).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0600u);
    }

    void looseButValidFilesRead()
    {
        test::TestEnvironment env;
        const QString folder = env.root() + QStringLiteral("/speakers");
        // A null cluster, unknown members, a zone offset and a whole number written as 2.0.
        test::writeFile(folder + QStringLiteral("/ok.json"),
            R"({"turns":[{"clusterID":null,"text":"a","start":0,"end":1.5,"extra":true},{"clusterID":2.0,"text":"b","start":1.5,"end":3}],)"
            R"("centroids":{},"names":{"2":"Bo"},"centroidDimension":0,"createdAt":"2026-01-01T01:00:00+01:00","v":2})");
        const std::optional<RecordingSpeakerSet> set
            = RecordingSpeakerStore(folder).load(QStringLiteral("ok"));
        QVERIFY(set);
        QCOMPARE(set->turns.value(0).clusterID, std::nullopt);
        QCOMPARE(set->turns.value(1).clusterID, std::optional<int>(2));
        QCOMPARE(set->createdAt, QDateTime(QDate(2026, 1, 1), QTime(0, 0), QTimeZone::utc()));
        QCOMPARE(set->labeledText(), QStringLiteral("a\n\nBo: b"));
    }

    void failedSaveKeepsTheCacheAndTheOldFile()
    {
        test::TestEnvironment env;
        const QString folder = env.root() + QStringLiteral("/speakers");
        RecordingSpeakerStore store(folder);
        store.save(sampleSet(), QStringLiteral("r"));
        const QByteArray before = test::readFile(folder + QStringLiteral("/r.json"));

        RecordingSpeakerSet broken = sampleSet();
        broken.turns[0].end = std::numeric_limits<double>::quiet_NaN();
        test::LogCapture log;
        store.save(broken, QStringLiteral("r"));
        QVERIFY(log.contains(QStringLiteral("[Diarize] failed to save speaker data for r:")));
        QCOMPARE(test::readFile(folder + QStringLiteral("/r.json")), before);
        QCOMPARE(store.load(QStringLiteral("r")), std::optional<RecordingSpeakerSet>(sampleSet()));

        // A file where the folder should be: the folder cannot be made.
        test::writeFile(env.root() + QStringLiteral("/blocked"), "x");
        RecordingSpeakerStore blocked(env.root() + QStringLiteral("/blocked/speakers"));
        blocked.save(sampleSet(), QStringLiteral("r"));
        QVERIFY(!blocked.load(QStringLiteral("r")));
    }
};

QTEST_GUILESS_MAIN(TestRecordingSpeakerSet)
#include "TestRecordingSpeakerSet.moc"
