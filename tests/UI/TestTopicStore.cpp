#include "LogCapture.h"
#include "TestEnvironment.h"
#include "UI/Panel/TopicStore.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using namespace velquin;

class TestTopicStore : public QObject
{
    Q_OBJECT

    QByteArray read(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    void write(const QString& path, const QByteArray& data)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(data);
    }

private slots:
    void paletteIndexAndNextColour_data()
    {
        QTest::addColumn<QList<int>>("used");
        QTest::addColumn<int>("next");
        QTest::newRow("none") << QList<int> {} << 0;
        QTest::newRow("0 1 3") << QList<int> { 0, 1, 3 } << 2;
        QTest::newRow("10 and -9 count as 0 and 1") << QList<int> { 10, -9 } << 2;
        QTest::newRow("all ten") << QList<int> { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 } << 0;
        QTest::newRow("eleven topics") << QList<int> { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 4 } << 1;
    }
    void paletteIndexAndNextColour()
    {
        QFETCH(QList<int>, used);
        QFETCH(int, next);
        QCOMPARE(Topic::nextColorIndex(used), next);
        QCOMPARE(Topic::paletteIndex(13), 3);
        QCOMPARE(Topic::paletteIndex(-1), 9);
        QCOMPARE(Topic::paletteIndex(-10), 0);
        QCOMPARE(Topic::paletteIndex(std::numeric_limits<int>::min()), 2);
    }

    void createAssignAndKeepAcrossLaunches()
    {
        test::TestEnvironment env;
        const QString path = env.dataHome() + "/Velquin/topics.json";
        {
            TopicStore store(path);
            QVERIFY(!store.createTopic("  \n "));
            QVERIFY(!QFile::exists(path)); // nothing saved for a blank name
            const std::optional<Topic> sales = store.createTopic("  Sales \n");
            QVERIFY(sales);
            QCOMPARE(sales->name, QString("Sales"));
            QCOMPARE(sales->colorIndex, 0);
            QCOMPARE(sales->id.size(), 36);
            QCOMPARE(sales->id, sales->id.toUpper());
            const QByteArray saved = read(path);
            // The same name in other letters is the same topic; nothing is written.
            QCOMPARE(store.createTopic(" sALES ", 7)->id, sales->id);
            QCOMPARE(read(path), saved);
            QCOMPARE(store.topics().size(), 1);
            const std::optional<Topic> hiring = store.createTopic("hiring", 12);
            QCOMPARE(hiring->colorIndex, 12); // stored as given, drawn as colour 2
            QCOMPARE(TopicPalette::color(hiring->colorIndex), TopicPalette::colors().at(2));

            store.assign(sales->id, "R1");
            store.assign(hiring->id, "R1"); // replaces: one topic per recording
            QCOMPARE(store.topicForRecording("R1")->id, hiring->id);
            store.assign(sales->id, "R2");
            store.assign(QString("no such topic"), "R2"); // an unknown id removes the label
            QVERIFY(!store.topicForRecording("R2"));
            QVERIFY(!store.removeAssignment("R2"));
            QCOMPARE(store.topicsSortedByName().first().name, QString("hiring")); // h < S, ignoring case
        }
        TopicStore again(path);
        QCOMPARE(again.topics().size(), 2);
        QCOMPARE(again.topicForRecording("R1")->name, QString("hiring"));
        const QJsonObject root = QJsonDocument::fromJson(read(path)).object();
        QVERIFY(root.contains("topics") && root.contains("assignments"));
    }

    void danglingAssignmentsAreDroppedOnLoad()
    {
        test::TestEnvironment env;
        const QString path = env.dataHome() + "/Velquin/topics.json";
        write(path,
            R"({"topics":[{"id":"T1","name":"Ops","colorIndex":3,"extra":1}],)"
            R"("assignments":{"R1":"T1","R2":"GONE"}})");
        TopicStore store(path);
        QCOMPARE(store.assignments().size(), 1);
        QVERIFY(!store.topicForRecording("R2"));
        QVERIFY(read(path).contains("GONE")); // the file changes only at the next save
    }

    // A file we cannot decode holds the user's labels: it is moved aside whole, never written over.
    void unreadableFileIsSetAsideNotOverwritten_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not JSON") << QByteArray("{\"topics\": [");
        QTest::newRow("no assignments") << QByteArray(R"({"topics":[]})");
        QTest::newRow("topic without colour")
            << QByteArray(R"({"topics":[{"id":"A","name":"x"}],"assignments":{}})");
        QTest::newRow("fractional colour")
            << QByteArray(R"({"topics":[{"id":"A","name":"x","colorIndex":1.5}],"assignments":{}})");
    }
    void unreadableFileIsSetAsideNotOverwritten()
    {
        QFETCH(QByteArray, content);
        test::TestEnvironment env;
        const QString path = env.dataHome() + "/Velquin/topics.json";
        write(path, content);
        test::LogCapture log;
        TopicStore store(path);
        QVERIFY(store.topics().isEmpty());
        QVERIFY(log.contains("[Topics] store unreadable, starting empty"));
        store.createTopic("New");
        const QStringList aside = QDir(QFileInfo(path).path()).entryList({ "topics.json.unreadable-*" });
        QCOMPARE(aside.size(), 1);
        QCOMPARE(read(QFileInfo(path).path() + "/" + aside.first()), content);
        QVERIFY(read(path).contains("New"));
    }

    void missingFileIsQuietlyEmpty()
    {
        test::TestEnvironment env;
        test::LogCapture log;
        TopicStore store(env.dataHome() + "/Velquin/topics.json");
        QVERIFY(store.topics().isEmpty());
        QVERIFY(!log.contains("Topics"));
    }
};

QTEST_GUILESS_MAIN(TestTopicStore)
#include "TestTopicStore.moc"
