#include "Platform/Defaults.h"
#include "Transcription/VoicePrintStore.h"

#include "../Audio/AudioTestSupport.h"
#include "LogCapture.h"
#include "TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTimeZone>
#include <QtTest>

#include <cmath>

#include <sys/stat.h>

using namespace velquin;

namespace {

std::vector<float> ramp(int n, float scale = 1)
{
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[size_t(i)] = scale * float(std::sin(0.37 * i + 0.1));
    return v;
}

// A unit vector in the plane at cosine distance `d` from (1, 0), on either side.
std::vector<float> atDistance(double d, bool below = false)
{
    const double angle = std::acos(1.0 - d) * (below ? -1 : 1);
    return { float(std::cos(angle)), float(std::sin(angle)) };
}

QStringList printSources(const KnownSpeaker& speaker)
{
    QStringList sources;
    for (const VoicePrint& p : speaker.prints)
        sources << p.recordingID.value_or(QStringLiteral("-")) + QLatin1Char(':')
                + (p.clusterID ? QString::number(*p.clusterID) : QStringLiteral("-"));
    return sources;
}

const QString kSpeakers = QStringLiteral("speakers");

} // namespace

class TestVoicePrintStore : public QObject
{
    Q_OBJECT

private slots:
    void enrolmentTrimsMergesByNameAndReloads()
    {
        test::TestEnvironment env;
        const std::vector<float> voice = ramp(256);
        {
            VoicePrintStore store;
            QCOMPARE(store.fileURL(), env.dataHome() + QStringLiteral("/Velquin/voiceprints.json"));
            QSignalSpy changed(&store, &VoicePrintStore::speakersChanged);
            test::LogCapture log;
            store.enroll(QStringLiteral(" Ana \n"), voice, QStringLiteral("r1"), 0);
            QVERIFY(log.contains(QStringLiteral("[VoicePrint] enrolled Ana (prints=1)")));
            QVERIFY(changed.count() >= 1);
            QCOMPARE(store.speakers().size(), 1);
            QCOMPARE(store.speakers()[0].name, QStringLiteral("Ana"));
            QCOMPARE(store.speakers()[0].prints[0].dimension, 256);
            QCOMPARE(store.speakers()[0].prints[0].floats(), std::optional<std::vector<float>>(voice));

            // Same name in other letters, another recording: one speaker, the name as last typed.
            store.enroll(QStringLiteral("ANA"), ramp(256, 2), QStringLiteral("r2"), 3);
            QCOMPARE(store.speakers().size(), 1);
            QCOMPARE(store.speakers()[0].name, QStringLiteral("ANA"));
            QCOMPARE(printSources(store.speakers()[0]), (QStringList { "r1:0", "r2:3" }));

            // The same recording and cluster again replaces its print.
            store.enroll(QStringLiteral("ana"), ramp(256, 3), QStringLiteral("r2"), 3);
            QCOMPARE(printSources(store.speakers()[0]), (QStringList { "r1:0", "r2:3" }));
            QCOMPARE(store.speakers()[0].prints[1].floats(), std::optional<std::vector<float>>(ramp(256, 3)));

            // Ignored without a trace: blank name, empty vector.
            store.enroll(QStringLiteral("  "), voice, QStringLiteral("r3"), 1);
            store.enroll(QStringLiteral("Bo"), {}, QStringLiteral("r3"), 1);
            QCOMPARE(store.speakers().size(), 1);
        }
        const QString path = env.dataHome() + QStringLiteral("/Velquin/voiceprints.json");
        struct stat st
        {
        };
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0600u);
        QVERIFY(!test::readFile(path).contains('\n'));

        VoicePrintStore reloaded;
        QCOMPARE(reloaded.speakers().size(), 1);
        QCOMPARE(reloaded.speakers()[0].name, QStringLiteral("ana"));
        QCOMPARE(reloaded.speakers()[0].prints[0].floats(), std::optional<std::vector<float>>(voice));
    }

    void renamingAClusterMovesItsPrint()
    {
        test::TestEnvironment env;
        VoicePrintStore store;
        store.enroll(QStringLiteral("Ana"), ramp(4), QStringLiteral("r1"), 1);
        store.enroll(QStringLiteral("Bo"), ramp(4), QStringLiteral("r2"), 1);
        store.enroll(QStringLiteral("Bo"), ramp(4), QStringLiteral("r1"), 1); // Ana's only print
        QCOMPARE(store.knownNames(), QStringList { QStringLiteral("Bo") });
        QCOMPARE(printSources(store.speakers()[0]), (QStringList { "r2:1", "r1:1" }));
        QCOMPARE(VoicePrintStore().speakers(), store.speakers()); // one save wrote both changes
    }

    void aSpeakerKeepsItsEightNewestPrints()
    {
        test::TestEnvironment env;
        VoicePrintStore store;
        QDateTime now(QDate(2026, 1, 1), QTime(12, 0), QTimeZone::utc());
        store.setClock([&] { return now; });
        for (int i = 0; i < 7; ++i) {
            store.enroll(QStringLiteral("Ana"), ramp(4), QStringLiteral("r%1").arg(i), 0);
            now = now.addSecs(60);
        }
        store.enroll(QStringLiteral("Ana"), ramp(4), QStringLiteral("r7"), 0);
        QCOMPARE(store.speakers()[0].prints.size(), 8); // the eighth is simply appended
        now = now.addSecs(60);
        store.enroll(QStringLiteral("Ana"), ramp(4), QStringLiteral("r8"), 0);
        QCOMPARE(printSources(store.speakers()[0]),
            (QStringList { "r1:0", "r2:0", "r3:0", "r4:0", "r5:0", "r6:0", "r7:0", "r8:0" }));

        // Enrolled within one second: the print being learnt is kept, the earliest goes.
        VoicePrintStore sameSecond(env.root() + QStringLiteral("/same.json"));
        sameSecond.setClock([&] { return now; });
        for (int i = 0; i < 9; ++i)
            sameSecond.enroll(QStringLiteral("Bo"), ramp(4), QStringLiteral("s%1").arg(i), 0);
        QCOMPARE(sameSecond.speakers()[0].prints.size(), 8);
        QCOMPARE(sameSecond.speakers()[0].prints.first().recordingID, std::optional<QString>("s1"));
        QCOMPARE(sameSecond.speakers()[0].prints.last().recordingID, std::optional<QString>("s8"));
    }

    void removingAndForgetting()
    {
        test::TestEnvironment env;
        const QString path = env.root() + QStringLiteral("/vp.json");
        VoicePrintStore store(path);
        // Nothing of that source: nothing changes and nothing is written.
        store.removePrints(QStringLiteral("r1"), 0, true);
        QVERIFY(!QFileInfo::exists(path));

        store.enroll(QStringLiteral("Ana"), ramp(4), QStringLiteral("r1"), 0);
        store.enroll(QStringLiteral("bob"), ramp(4), QStringLiteral("r1"), 1);
        store.enroll(QStringLiteral("carl"), ramp(4), std::nullopt, std::nullopt);
        QCOMPARE(store.knownNames(), (QStringList { "Ana", "bob", "carl" }));

        // An absent recording id matches nothing, not even prints without one.
        store.removePrints(std::nullopt, std::nullopt, true);
        QCOMPARE(store.speakers().size(), 3);
        // Another cluster of the same recording is left alone; an absent cluster id is not a wildcard.
        store.removePrints(QStringLiteral("r1"), std::nullopt, true);
        QCOMPARE(store.speakers().size(), 3);
        store.removePrints(QStringLiteral("r1"), 0, true);
        QCOMPARE(store.knownNames(), (QStringList { "bob", "carl" }));
        QCOMPARE(VoicePrintStore(path).knownNames(), (QStringList { "bob", "carl" }));

        test::LogCapture log;
        store.forget(QStringLiteral("BOB"));
        QCOMPARE(store.knownNames(), QStringList { "carl" });
        QFile::remove(path);
        store.forget(QStringLiteral("nobody")); // still saves and logs
        QVERIFY(log.contains(QStringLiteral("[VoicePrint] forgot nobody")));
        QVERIFY(QFileInfo::exists(path));
        store.forgetAll();
        QVERIFY(log.contains(QStringLiteral("[VoicePrint] forgot all speakers")));
        QCOMPARE(VoicePrintStore(path).speakers(), QList<KnownSpeaker>());
    }

    void optionalSourceKeysRoundTrip()
    {
        test::TestEnvironment env;
        const QString path = env.root() + QStringLiteral("/vp.json");
        const QString vector = QString::fromLatin1(QByteArray(8, '\0').toBase64());
        test::writeFile(path,
            QStringLiteral(
                R"([{"name":"Ana","prints":[{"vector":"%1","dimension":2,"createdAt":"2026-01-01T00:00:00Z",)"
                R"("recordingID":null}]}])")
                .arg(vector)
                .toUtf8());
        VoicePrintStore store(path);
        QCOMPARE(store.speakers().size(), 1);
        QCOMPARE(store.speakers()[0].prints[0].recordingID, std::nullopt);
        store.enroll(QStringLiteral("Bo"), ramp(2), QStringLiteral("r"), 1);
        const QJsonObject first = QJsonDocument::fromJson(test::readFile(path))
                                      .array()[0]
                                      .toObject()
                                      .value(QStringLiteral("prints"))
                                      .toArray()[0]
                                      .toObject();
        QCOMPARE(first.keys(), (QStringList { "createdAt", "dimension", "vector" }));
    }

    // An unreadable store file must not be replaced by the next enrolment: the voices in it are
    // kept aside and the store starts empty.
    void unreadableStoreIsSetAsideNotOverwritten_data()
    {
        QTest::addColumn<QByteArray>("content");
        const QByteArray good
            = R"([{"name":"Ana","prints":[{"vector":"AAAAAA==","dimension":1,"createdAt":"2026-01-01T00:00:00Z"}]},)"
              R"({"name":"Bo","prints":[{"vector":"AAAAAA==","dimension":1,"createdAt":"2026-01-01T00:00:00Z"}]}])";
        QTest::newRow("fractional date")
            << QByteArray(good).replace("00:00:00Z\"}]}]", "00:00:00.250Z\"}]}]");
        QTest::newRow("print without dimension") << QByteArray(good).replace(",\"dimension\":1", "");
        QTest::newRow("truncated") << good.left(good.size() - 7);
        QTest::newRow("object") << QByteArray(R"({"name":"Ana"})");
        QTest::newRow("binary") << QByteArray("\x89PNG\r\n\x1a\n\0\0", 10);
    }
    void unreadableStoreIsSetAsideNotOverwritten()
    {
        QFETCH(QByteArray, content);
        test::TestEnvironment env;
        const QString folder = env.root() + QStringLiteral("/vp");
        const QString path = folder + QStringLiteral("/voiceprints.json");
        test::writeFile(path, content);

        test::LogCapture log;
        VoicePrintStore store(path);
        QVERIFY(log.contains(QStringLiteral("[VoicePrint] store unreadable, starting empty:")));
        QVERIFY(store.speakers().isEmpty());
        QVERIFY(store.setAsideFile());
        QCOMPARE(test::readFile(*store.setAsideFile()), content);

        store.enroll(QStringLiteral("Cy"), ramp(4), QStringLiteral("r"), 0);
        QCOMPARE(VoicePrintStore(path).knownNames(), QStringList { "Cy" });
        QCOMPARE(test::readFile(*store.setAsideFile()), content); // still there, untouched
        QCOMPARE(QDir(folder).entryList(QDir::Files).size(), 2);
    }

    void storeThatCannotBeSetAsideIsNeverWrittenOver()
    {
        test::TestEnvironment env;
        // A folder in the file's place can be neither read nor moved aside by a link.
        const QString path = env.root() + QStringLiteral("/voiceprints.json");
        QDir().mkpath(path + QStringLiteral("/inside"));
        test::LogCapture log;
        VoicePrintStore store(path);
        QVERIFY(store.speakers().isEmpty());
        QVERIFY(!store.setAsideFile());

        store.enroll(QStringLiteral("Ana"), ramp(4), QStringLiteral("r"), 0);
        QCOMPARE(store.knownNames(), QStringList { "Ana" }); // kept in memory
        QVERIFY(log.contains(QStringLiteral("[VoicePrint] failed to save store: the unreadable file")));
        QVERIFY(QFileInfo(path + QStringLiteral("/inside")).isDir());

        // Once the user has moved it away, the next change saves everything learnt meanwhile.
        QDir(path).removeRecursively();
        store.enroll(QStringLiteral("Bo"), ramp(4), QStringLiteral("r"), 1);
        QCOMPARE(VoicePrintStore(path).knownNames(), (QStringList { "Ana", "Bo" }));
    }

    void failedSaveKeepsTheChangeInMemory()
    {
        test::TestEnvironment env;
        test::writeFile(env.root() + QStringLiteral("/blocked"), "x"); // a file where the folder should be
        VoicePrintStore store(env.root() + QStringLiteral("/blocked/voiceprints.json"));
        test::LogCapture log;
        store.enroll(QStringLiteral("Ana"), ramp(4), QStringLiteral("r"), 0);
        QVERIFY(log.contains(QStringLiteral("[VoicePrint] failed to save store:")));
        QCOMPARE(store.knownNames(), QStringList { QStringLiteral("Ana") });
        QVERIFY(!store.save());
    }

    // Forgetting everyone leaves no voice on disk, old set-aside copies included.
    void forgetAllDeletesSetAsideCopies()
    {
        test::TestEnvironment env;
        const QString folder = env.root() + QStringLiteral("/vp");
        const QString path = folder + QStringLiteral("/voiceprints.json");
        test::writeFile(path + QStringLiteral(".unreadable-20250101T000000000"), "[{\"name\":\"Old\"");
        test::writeFile(path, "[{\"name\":\"Ana\"");
        test::writeFile(folder + QStringLiteral("/other.json"), "kept");
        VoicePrintStore store(path);
        QVERIFY(store.setAsideFile());
        store.enroll(QStringLiteral("Bo"), ramp(4), QStringLiteral("r"), 0);

        QVERIFY(store.forgetAll());
        QVERIFY(!store.setAsideFile());
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
            (QStringList { "other.json", "voiceprints.json" }));
        QVERIFY(VoicePrintStore(path).speakers().isEmpty());
    }

    // A change that cannot reach the file is reported as failed, never as done.
    void changesThatCannotBeSavedReportFailure()
    {
        test::TestEnvironment env;
        const QString path = env.root() + QStringLiteral("/voiceprints.json");
        {
            VoicePrintStore store(path);
            QVERIFY(store.enroll(QStringLiteral("Ana"), ramp(4), QStringLiteral("r"), 0));
        }
        VoicePrintStore store(path);
        QVERIFY(QFile::remove(path));
        QDir().mkpath(path + QStringLiteral("/inside")); // the file can no longer be written
        QSignalSpy failed(&store, &VoicePrintStore::saveFailed);
        test::LogCapture log;
        QVERIFY(!store.forget(QStringLiteral("ana")));
        QCOMPARE(failed.count(), 1);
        QVERIFY(failed[0][0].toString().startsWith(QStringLiteral("Speaker voices could not be saved:")));
        QVERIFY(!log.contains(QStringLiteral("[VoicePrint] forgot ana")));
        QVERIFY(!store.forgetAll());
        QVERIFY(!store.enroll(QStringLiteral("Bo"), ramp(4), QStringLiteral("r"), 1));
        QVERIFY(!store.removePrints(QStringLiteral("r"), 1, true));
        QCOMPARE(failed.count(), 4);
    }

    void floatVectorDecodesOnlyExactLengths_data()
    {
        QTest::addColumn<QString>("base64");
        QTest::addColumn<qint64>("dimension");
        QTest::addColumn<int>("floats"); // -1: none
        const QString twelve = QString::fromLatin1(QByteArray(12, '\x01').toBase64());
        QTest::newRow("three floats") << twelve << qint64(3) << 3;
        QTest::newRow("too few bytes") << twelve << qint64(4) << -1;
        QTest::newRow("too many bytes") << twelve << qint64(2) << -1;
        QTest::newRow("empty") << QString() << qint64(0) << 0;
        QTest::newRow("not base64") << QStringLiteral("!!!!") << qint64(0) << -1;
        QTest::newRow("unpadded") << twelve.left(twelve.size() - 1) << qint64(3) << -1;
        QTest::newRow("negative dimension") << twelve << qint64(-3) << -1;
        QTest::newRow("absurd dimension") << twelve << qint64(1) << -1;
        QTest::newRow("overflowing dimension") << twelve << std::numeric_limits<qint64>::max() / 2 << -1;
    }
    void floatVectorDecodesOnlyExactLengths()
    {
        QFETCH(QString, base64);
        QFETCH(qint64, dimension);
        QFETCH(int, floats);
        const std::optional<std::vector<float>> decoded = VoicePrint::floatVector(base64, dimension);
        QCOMPARE(decoded ? int(decoded->size()) : -1, floats);
    }

    // Matching

    void distances_data()
    {
        QTest::addColumn<QList<float>>("print");
        QTest::addColumn<QList<float>>("centroid");
        QTest::addColumn<float>("distance");
        QTest::newRow("same") << QList<float> { 1, 2, 3 } << QList<float> { 2, 4, 6 } << 0.f;
        QTest::newRow("negated") << QList<float> { 1, 2, 3 } << QList<float> { -1, -2, -3 } << 2.f;
        QTest::newRow("orthogonal") << QList<float> { 1, 0 } << QList<float> { 0, 5 } << 1.f;
        QTest::newRow("other dimension") << QList<float> { 1, 0 } << QList<float> { 1, 0, 0 } << 1.f;
        QTest::newRow("silent centroid") << QList<float> { 1, 0 } << QList<float> { 0, 0 } << 1.f;
        QTest::newRow("silent print") << QList<float> { 0, 0 } << QList<float> { 1, 0 } << 1.f;
        QTest::newRow("empty") << QList<float> {} << QList<float> {} << 1.f;
        QList<float> odd;
        for (int i = 0; i < 19; ++i)
            odd << float(i % 5) - 1.5f;
        QList<float> twice, negated;
        for (float x : odd) {
            twice << 2 * x;
            negated << -x;
        }
        QTest::newRow("same, 19 long") << odd << twice << 0.f;
        QTest::newRow("negated, 19 long") << odd << negated << 2.f;
        QTest::newRow("infinite") << QList<float> { INFINITY, 1 } << QList<float> { INFINITY, 1 } << 2.f;
    }
    void distances()
    {
        QFETCH(QList<float>, print);
        QFETCH(QList<float>, centroid);
        QFETCH(float, distance);
        const float d
            = VoicePrintStore::distance({ print.begin(), print.end() }, { centroid.begin(), centroid.end() });
        QVERIFY2(std::fabs(d - distance) < 1e-6f, qPrintable(QString::number(d)));
    }

    void matchingNeedsALeadOverTheRunnerUp_data()
    {
        QTest::addColumn<double>("best");
        QTest::addColumn<double>("second");
        QTest::addColumn<bool>("matched");
        QTest::newRow("0.30 vs 0.33: lead below the margin") << 0.30 << 0.33 << false;
        QTest::newRow("0.30 vs 0.36: lead above the margin") << 0.30 << 0.36 << true;
        QTest::newRow("alone at 0.44") << 0.44 << 1.9 << true;
        QTest::newRow("0.46: past the threshold") << 0.46 << 1.9 << false;
    }
    void matchingNeedsALeadOverTheRunnerUp()
    {
        QFETCH(double, best);
        QFETCH(double, second);
        QFETCH(bool, matched);
        test::TestEnvironment env;
        Defaults defaults(env.configHome() + QStringLiteral("/d.json"));
        VoicePrintStore store(env.root() + QStringLiteral("/vp.json"));
        store.enroll(QStringLiteral("Ana"), atDistance(best), QStringLiteral("r"), 0);
        store.enroll(QStringLiteral("Bo"), atDistance(second, true), QStringLiteral("r"), 1);
        test::LogCapture log;
        const QMap<int, QString> names = store.match({ { 7, { 1, 0 } } }, defaults);
        QCOMPARE(names.value(7), matched ? QStringLiteral("Ana") : QString());
        QCOMPARE(names.size(), matched ? 1 : 0);
        if (matched)
            QVERIFY(log.contains(QStringLiteral("[VoicePrint] cluster=7 matched Ana d=%1 threshold=0.45")
                                     .arg(QString::asprintf("%.3f", best))));
        else if (best > 0.45)
            QVERIFY(log.contains(
                QStringLiteral("[VoicePrint] cluster=7 unmatched, nearest Ana d=0.460 threshold=0.45")));
        else
            QVERIFY(log.contains(QStringLiteral(
                "[VoicePrint] cluster=7 rejected: Ana d=0.300 vs Bo d=0.330 (margin < 0.05)")));
    }

    void eachNameGoesToOneClusterOnly()
    {
        test::TestEnvironment env;
        Defaults defaults(env.configHome() + QStringLiteral("/d.json"));
        VoicePrintStore store(env.root() + QStringLiteral("/vp.json"));
        store.enroll(QStringLiteral("Ana"), { 1, 0 }, QStringLiteral("r"), 0);
        // The closer cluster gets Ana; the other, also nearest to Ana, stays unnamed.
        QCOMPARE(store.match({ { 1, atDistance(0.2) }, { 2, atDistance(0.1) } }, defaults),
            (QMap<int, QString> { { 2, QStringLiteral("Ana") } }));

        // Names differing in case only (a hand-edited file) are one name, not each other's runner-up.
        store.enroll(QStringLiteral("Bo"), atDistance(0.02), QStringLiteral("r"), 1);
        const QString path = store.fileURL();
        QByteArray json = test::readFile(path);
        json.replace("\"name\":\"Bo\"", "\"name\":\"ANA\"");
        test::writeFile(path, json);
        VoicePrintStore edited(path);
        QCOMPARE(edited.knownNames(), (QStringList { "Ana", "ANA" }));
        const QMap<int, QString> names = edited.match({ { 1, { 1, 0 } }, { 2, atDistance(0.02) } }, defaults);
        QCOMPARE(names.size(), 1);
        QCOMPARE(names.value(1), QStringLiteral("Ana"));
    }

    void settingsShapeTheMatch()
    {
        test::TestEnvironment env;
        Defaults defaults(env.configHome() + QStringLiteral("/d.json"));
        VoicePrintStore store(env.root() + QStringLiteral("/vp.json"));
        QCOMPARE(store.match({ { 1, { 1, 0 } } }, defaults), (QMap<int, QString> {})); // nobody known
        store.enroll(QStringLiteral("Ana"), { 1, 0 }, QStringLiteral("r"), 0);
        QCOMPARE(store.match({}, defaults), (QMap<int, QString> {}));

        // A print that does not decode is skipped, the speaker still matches through another one.
        QByteArray json = test::readFile(store.fileURL());
        json.replace("\"prints\":[{",
            "\"prints\":[{\"createdAt\":\"2026-01-01T00:00:00Z\",\"dimension\":3,\"vector\":\"AAAA\"},{");
        test::writeFile(store.fileURL(), json);
        VoicePrintStore withBadPrint(store.fileURL());
        QCOMPARE(withBadPrint.speakers()[0].prints.size(), 2);
        const QMap<int, QString> named = withBadPrint.match({ { 1, { 1, 0 } } }, defaults);
        QCOMPARE(named.value(1), QStringLiteral("Ana"));

        defaults.setBool(QStringLiteral("velquin.voiceprints.recallSpeakers"), false);
        {
            test::LogCapture log;
            QCOMPARE(store.match({ { 1, { 1, 0 } } }, defaults), (QMap<int, QString> {}));
            QVERIFY(!log.contains(QStringLiteral("[VoicePrint]")));
        }
        defaults.setString(QStringLiteral("velquin.voiceprints.recallSpeakers"), QStringLiteral("no"));
        QCOMPARE(store.match({ { 1, { 1, 0 } } }, defaults).size(), 1); // not a Boolean: on

        defaults.setNumber(QStringLiteral("velquin.voiceprints.matchThreshold"), 0);
        QCOMPARE(store.match({ { 1, atDistance(0.01) } }, defaults), (QMap<int, QString> {}));
        QCOMPARE(store.match({ { 1, { 3, 0 } } }, defaults).size(), 1); // only exact matches

        defaults.setString(QStringLiteral("velquin.voiceprints.matchThreshold"), QStringLiteral("0.9"));
        QCOMPARE(store.match({ { 1, atDistance(0.44) } }, defaults).size(), 1); // a string: default 0.45
    }
};

QTEST_GUILESS_MAIN(TestVoicePrintStore)
#include "TestVoicePrintStore.moc"
