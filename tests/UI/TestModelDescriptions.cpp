// How transcription models are named and described to the user, and the size lookup of a Whisper
// model against a loopback model hub.

#include "HubTestPeer.h"
#include "TestEnvironment.h"

#include "UI/Settings/ModelDescriptions.h"

#include <QtTest>

using namespace velquin;
using namespace velquin::test;

class TestModelDescriptions : public QObject
{
    Q_OBJECT

private slots:
    void displayNames_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("shown");
        QTest::newRow("an engine") << "parakeet-tdt-0.6b-v3"
                                   << "Parakeet TDT 0.6B v3";
        QTest::newRow("large-v2") << "large-v2"
                                  << "Whisper Large v2";
        QTest::newRow("large-v3") << "large-v3"
                                  << "Whisper Large v3";
        QTest::newRow("distilled") << "distil-whisper_distil-large-v3_turbo"
                                   << "Whisper Distil Large v3 Turbo";
        QTest::newRow("turbo by date") << "openai_whisper-large-v3-v20240930_turbo"
                                       << "Whisper Large v3 Turbo";
        QTest::newRow("tiny") << "tiny"
                              << "Whisper Tiny";
        QTest::newRow("upper case") << "SMALL"
                                    << "Whisper Small";
        // Not one of the fixed names: capitalised word by word.
        QTest::newRow("turbo") << "large-v3-turbo"
                               << "Whisper Large-V3-Turbo";
    }
    void displayNames()
    {
        QFETCH(QString, model);
        QTEST(modeldescriptions::displayName(model), "shown");
    }

    void helpTextsAndTable()
    {
        const QHash<QString, ModelInfo>& table = modeldescriptions::whisperTable();
        QCOMPARE(table.size(), 9);
        QVERIFY(!table.contains(QStringLiteral("large-v2")));
        QVERIFY(!table.contains(QStringLiteral("large-v3")));
        QCOMPARE(table.value(QStringLiteral("openai_whisper-large-v3_turbo")).displayName,
            QStringLiteral("Large v3 Turbo"));
        QCOMPARE(modeldescriptions::helpText(table.value(QStringLiteral("tiny"))),
            QStringLiteral("Tiny Model\nSize: 39M parameters\nRequired VRAM: ~1 GB\nRelative Speed: ~10x"));
        // A note stands in for the figures.
        const ModelInfo noted { QStringLiteral("Parakeet"), QStringLiteral("600M"), QStringLiteral("~2 GB"),
            QStringLiteral("~100x"), QStringLiteral("Fast, English and 24 European languages") };
        QCOMPARE(modeldescriptions::helpText(noted),
            QStringLiteral("Parakeet\nFast, English and 24 European languages"));
    }

    // The hub lists the model's own files with their sizes; a file listed without a size still
    // counts as a file; other files of the repository do not count; any failure gives the estimate.
    void sizeLookup_data()
    {
        QTest::addColumn<QString>("variant");
        QTest::addColumn<int>("listingStatus");
        QTest::addColumn<bool>("withModelFiles");
        QTest::addColumn<double>("megabytes");
        QTest::addColumn<qint64>("files");
        QTest::addColumn<bool>("estimate");
        QTest::newRow("listed") << "large-v3" << 200 << true << 2.5 << qint64(3) << false;
        QTest::newRow("no file of the model") << "large-v3" << 200 << false << 0.0 << qint64(0) << false;
        QTest::newRow("hub fails") << "large-v3" << 500 << true << 16793.0 << qint64(6) << true;
        QTest::newRow("no such repository here")
            << "large-v3-turbo" << 200 << true << 500.0 << qint64(6) << true;
        QTest::newRow("not a Whisper model") << "nonsense" << 200 << true << 500.0 << qint64(6) << true;
    }
    void sizeLookup()
    {
        QFETCH(QString, variant);
        QFETCH(int, listingStatus);
        QFETCH(bool, withModelFiles);
        TestEnvironment env;
        HubTestPeer hub("openai/whisper-large-v3");
        hub.listingStatus = listingStatus;
        hub.addFile("README.md", { std::string(4096, 'r') });
        if (withModelFiles) {
            hub.addFile("config.json", { "{}", qint64(1'048'576) });
            hub.addFile("model.safetensors", { "weights", qint64(1'572'864) });
            HubTestPeer::File unsized { "{}" };
            unsized.omitSize = true;
            hub.addFile("tokenizer.json", unsized);
        }
        const ModelSizeInfo size = await(ModelSizeInfo::fetch(variant, hub.endpoint()));
        QCOMPARE(size.modelName, variant);
        QTEST(size.totalSizeMB, "megabytes");
        QTEST(size.fileCount, "files");
        QTEST(size.isEstimate, "estimate");
    }
};

QTEST_GUILESS_MAIN(TestModelDescriptions)
#include "TestModelDescriptions.moc"
