/*
 * Checks how stored rows become application values, working on plain structs with no store behind
 * them. Snippet cases are table-driven: a data row gives two optional texts, a query and a radius,
 * and the slot compares the excerpt cut from them with the expected one. The remaining slots fill
 * rows by hand, convert them with fromRow and look at what absent or unrecognised columns turn
 * into. No state is shared between slots, so each can run alone.
 */
#include "Store/Records.h"

#include <QtTest>

using namespace velquin;

using OptString = std::optional<QString>;
// Registers the optional text with Qt's meta-type system, through which the data columns carry it.
Q_DECLARE_METATYPE(OptString)

class TestRecords : public QObject
{
    Q_OBJECT

private slots:
    void searchSnippet_data()
    {
        QTest::addColumn<OptString>("transcript");
        QTest::addColumn<OptString>("summary");
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("radius");
        QTest::addColumn<OptString>("expected");

        const QString ell = QString(QChar(0x2026));
        const QString longText = QString(50, 'a') + " needle " + QString(50, 'b');
        QTest::newRow("capitals find lower case; short text whole")
            << OptString("we shipped the release") << OptString() << "SHIPPED" << 40
            << OptString("we shipped the release");
        // Five characters are kept on either side of the match: "aaaa " before and " bbbb" after.
        // The spaces next to the needle count towards the radius, so only four letters show at
        // each end.
        QTest::newRow("cut at both ends") << OptString(longText) << OptString() << "needle" << 5
                                          << OptString(ell + "aaaa needle bbbb" + ell);
        QTest::newRow("summary only") << OptString("nothing here") << OptString("Budget approved") << "budget"
                                      << 40 << OptString("Budget approved");
        QTest::newRow("transcript before summary")
            << OptString("budget in transcript") << OptString("budget in summary") << "budget" << 40
            << OptString("budget in transcript");
        // With no text, an empty query or no match, the result is absent rather than an empty
        // string.
        QTest::newRow("no texts") << OptString() << OptString() << "x" << 40 << OptString();
        QTest::newRow("empty query") << OptString("abc") << OptString("abc") << "" << 40 << OptString();
        QTest::newRow("no match") << OptString("abc") << OptString("def") << "xyz" << 40 << OptString();
        // Only the line feed turns into a space, so "\r\n" comes out as "\r ".
        QTest::newRow("lines joined, carriage return kept")
            << OptString("one\ntwo\r\nthree") << OptString() << "two" << 40 << OptString("one two\r three");
        // Radius 1 cuts out " word ". Trimming removes both spaces, and the marks stay because
        // text was left out at each end.
        QTest::newRow("leading space trimmed after the mark")
            << OptString("xxxxx word yy") << OptString() << "word" << 1 << OptString(ell + "word" + ell);
        QTest::newRow("trailing tab trimmed, mark stays")
            << OptString("ab word\tcd") << OptString() << "word" << 1 << OptString(ell + "word" + ell);
        // The query spells the accented letter as E plus a combining accent, yet matches the
        // single-character form. The excerpt keeps the text's own spelling, and has no leading
        // mark because the match starts the text.
        QTest::newRow("precomposed matches decomposed")
            << OptString(QString::fromUtf8("caf\u00e9 au lait")) << OptString()
            << QString::fromUtf8("CAFE\u0301") << 3 << OptString(QString::fromUtf8("caf\u00e9 au") + ell);
        // Lower-casing the dotted capital I doubles its length; the excerpt still centres on the match.
        QTest::newRow("length-changing lower case")
            << OptString(QString::fromUtf8("\u0130\u0130\u0130\u0130 target rest")) << OptString() << "target"
            << 2 << OptString(ell + QString::fromUtf8("\u0130 target r") + ell);
        // The emoji is five UTF-16 units but one cluster, so with the space it fills the radius of
        // 2 exactly. Nothing is cut, hence no marks.
        QTest::newRow("grapheme clusters count as one")
            << OptString(QString::fromUtf8("\U0001F469\u200D\U0001F4BB key x")) << OptString() << "key" << 2
            << OptString(QString::fromUtf8("\U0001F469\u200D\U0001F4BB key x"));
    }
    void searchSnippet()
    {
        QFETCH(OptString, transcript);
        QFETCH(OptString, summary);
        QFETCH(QString, query);
        QFETCH(int, radius);
        QFETCH(OptString, expected);
        RecordingInfo info;
        info.transcriptionText = transcript;
        info.summaryText = summary;
        const OptString actual = info.searchSnippet(query, radius);
        // The placeholder keeps an absent snippet distinct from an empty one, and gives readable
        // output when a case fails.
        QCOMPARE(actual.value_or("<none>"), expected.value_or("<none>"));
    }

    void recordingRowDefaults()
    {
        UserRecording row;
        row.id = "A";
        row.state = 9;
        // Read before the conversion, so dates the row leaves unset can be shown to be filled with
        // the current time.
        const QDateTime before = QDateTime::currentDateTimeUtc();
        const RecordingInfo info = RecordingInfo::fromRow(row);
        QCOMPARE(info.state, RecordingProcessingState::recording);
        QVERIFY(info.startDate >= before && info.createdAt >= before && info.modifiedAt >= before);
        QVERIFY(!info.microphoneURL);
        row.state = -1;
        QCOMPARE(RecordingInfo::fromRow(row).state, RecordingProcessingState::recording);
        // 7 is the highest raw state accepted: 8 has no enum value, and fromRow reads both 9 and
        // -1 as recording.
        row.state = 7;
        QCOMPARE(RecordingInfo::fromRow(row).state, RecordingProcessingState::summarizationFailed);
        QVERIFY(!recordingProcessingStateFromRaw(8));
    }

    void providerReadsExactlyOnlyItsRawValues_data()
    {
        QTest::addColumn<OptString>("stored");
        QTest::addColumn<bool>("openRouter");
        QTest::newRow("openrouter") << OptString("openrouter") << true;
        QTest::newRow("mlx") << OptString("mlx") << false;
        QTest::newRow("other case") << OptString("OpenRouter") << false;
        QTest::newRow("absent") << OptString() << false;
    }
    void providerReadsExactlyOnlyItsRawValues()
    {
        QFETCH(OptString, stored);
        QFETCH(bool, openRouter);
        UserPreferences row;
        row.id = "default-preferences";
        row.selectedProvider = stored;
        QCOMPARE(UserPreferencesInfo::fromRow(row).selectedProvider,
            openRouter ? LLMProvider::openRouter : LLMProvider::mlx);
        // The raw parser returns nothing for text such as "OpenRouter"; it is fromRow that falls
        // back to mlx.
        if (stored)
            QCOMPARE(llmProviderFromRaw(*stored).has_value(), *stored == "openrouter" || *stored == "mlx");
        for (LLMProvider p : allLLMProviders())
            QCOMPARE(llmProviderFromRaw(rawValue(p)), std::optional(p));
    }

    void modelRecordDefaultsAndIdentity()
    {
        LLMModel row; // no id, name or provider
        const LLMModelInfo info = LLMModelInfo::fromRow(row);
        QCOMPARE(info.name, "");
        QCOMPARE(info.provider, "mlx");
        // Numbers missing from the row arrive as a present 0, not as an absent value.
        QCOMPARE(info.keepAliveMinutes, std::optional<qint32>(0));
        QCOMPARE(info.temperature, std::optional<double>(0.0));

        LLMModelInfo absent { "m", "M", "mlx", std::nullopt, std::nullopt, 10 };
        LLMModelInfo zero = absent;
        zero.keepAliveMinutes = 0;
        zero.temperature = 0.0;
        QVERIFY(absent != zero);
        // Absent and 0 must count as different in both equality and hash, while the equal copy
        // below must hash alike.
        QVERIFY(qHash(absent) != qHash(zero));
        QCOMPARE(qHash(zero), qHash(LLMModelInfo(zero)));
    }
};

QTEST_GUILESS_MAIN(TestRecords)
#include "TestRecords.moc"
