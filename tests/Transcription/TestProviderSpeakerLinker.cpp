#include "Transcription/ProviderSpeakerLinker.h"

#include <QtTest>

using namespace velquin;

namespace {

ProviderSpeakerSpan span(int request, std::optional<QString> label, double start, double end, QString text)
{
    return ProviderSpeakerSpan { request, std::move(label), start, end, std::move(text) };
}

LocalSpeakerActivity act(int cluster, double start, double end)
{
    return LocalSpeakerActivity { cluster, start, end };
}

const std::optional<QString> A = QStringLiteral("A");
const std::optional<QString> B = QStringLiteral("B");
const std::nullopt_t none = std::nullopt;

struct LinkCase
{
    const char* name;
    QList<ProviderSpeakerSpan> spans;
    QList<LocalSpeakerActivity> activity;
    QList<SpeakerTurn> turns;
    int speakers;
    double agreement;
};

QList<LinkCase> linkCases()
{
    return {
        { "two A spans lean to cluster 3 for 8 s against 2 s; an unlabelled span takes its own cluster",
            { span(0, A, 0, 6, "one"), span(0, A, 6, 10, "two"), span(0, none, 20, 25, "three") },
            { act(1, 20, 25), act(3, 0, 8), act(1, 8, 10) },
            { { 3, "one two", 0, 10 }, { 1, "three", 20, 25 } }, 1, 13.0 / 15.0 },
        { "a long stretch that started early is still found", { span(0, A, 50, 60, "late") },
            { act(1, 0, 100), act(2, 10, 12), act(2, 70, 80) }, { { 1, "late", 50, 60 } }, 1, 1.0 },
        { "touching edges overlap nothing; equal gaps keep the earlier stretch",
            { span(0, none, 5, 10, "between") }, { act(2, 10, 15), act(1, 0, 5) },
            { { 1, "between", 5, 10 } }, 0, 0.0 },
        { "equal overlap goes to the smaller cluster id, for a span and for a group",
            { span(0, none, 2, 8, "tie"), span(1, B, 22, 28, "group tie") },
            { act(4, 0, 5), act(2, 5, 10), act(9, 20, 25), act(7, 25, 30) },
            { { 2, "tie", 2, 8 }, { 7, "group tie", 22, 28 } }, 1, 0.5 },
        { "the same label in two requests is two speakers",
            { span(0, A, 0, 10, "first block"), span(1, A, 10, 20, "second block") },
            { act(1, 0, 10), act(2, 10, 20) }, { { 1, "first block", 0, 10 }, { 2, "second block", 10, 20 } },
            2, 1.0 },
        { "a group that overlaps nothing falls back to each span's nearest stretch",
            { span(0, B, 30, 31, "alone"), span(0, B, 55, 56, "later") }, { act(1, 0, 10), act(2, 40, 50) },
            { { 2, "alone later", 30, 56 } }, 1, 0.0 },
        { "a span follows its group's cluster even where it overlaps another",
            { span(0, A, 0, 10, "mostly one"), span(0, A, 20, 22, "over two") },
            { act(1, 0, 10), act(2, 20, 22) }, { { 1, "mostly one over two", 0, 22 } }, 1, 10.0 / 12.0 },
        { "no local activity: one turn without a speaker",
            { span(0, A, 0, 1, "a"), span(0, B, 1, 2, " b "), span(0, none, 2, 3, "c"),
                span(1, A, 3, 4, "d") },
            {}, { { std::nullopt, "a b c d", 0, 4 } }, 3, 0.0 },
        { "blank spans neither start nor break a turn",
            { span(0, A, 0, 1, "x"), span(0, B, 1, 2, " \n "), span(0, A, 2, 3, "y") },
            { act(1, 0, 1), act(2, 1, 2), act(1, 2, 3) }, { { 1, "x y", 0, 3 } }, 2, 1.0 },
    };
}

} // namespace

class TestProviderSpeakerLinker : public QObject
{
    Q_OBJECT

private slots:
    void linking_data()
    {
        QTest::addColumn<int>("index");
        const QList<LinkCase> cases = linkCases();
        for (int i = 0; i < cases.size(); ++i)
            QTest::newRow(cases[i].name) << i;
    }
    void linking()
    {
        QFETCH(int, index);
        const LinkCase c = linkCases()[index];
        const ProviderSpeakerLinker::LinkResult result = ProviderSpeakerLinker::link(c.spans, c.activity);
        QCOMPARE(result.turns, c.turns);
        QCOMPARE(result.providerSpeakerCount, c.speakers);
        QVERIFY2(qAbs(result.agreement - c.agreement) < 1e-12, qPrintable(QString::number(result.agreement)));
    }

    void bestClusterIgnoresEmptyAndNegativeTime()
    {
        QCOMPARE(ProviderSpeakerLinker::bestCluster({}), std::nullopt);
        QCOMPARE(ProviderSpeakerLinker::bestCluster({ { 1, 0.0 }, { 2, -3.0 } }), std::nullopt);
        QCOMPARE(ProviderSpeakerLinker::bestCluster({ { 5, 2.0 }, { 3, 2.0 }, { 8, 1.0 } }),
            std::optional<int>(3));
        QCOMPARE(ProviderSpeakerLinker::bestCluster({ { 5, 2.5 }, { 3, 2.0 } }), std::optional<int>(5));
    }

    void labelsAloneNumberSpeakersInOneRequest()
    {
        const QList<ProviderSpeakerSpan> spans { span(0, B, 0, 1, "b1"), span(0, A, 1, 2, "a1"),
            span(0, none, 2, 3, "a2"), span(0, B, 3, 4, "b2") };
        const std::optional<QList<SpeakerTurn>> turns = ProviderSpeakerLinker::turnsFromLabels(spans);
        QVERIFY(turns);
        QCOMPARE(*turns, (QList<SpeakerTurn> { { 0, "b1", 0, 1 }, { 1, "a1 a2", 1, 3 }, { 0, "b2", 3, 4 } }));

        // Unlabelled spans before the first label have no speaker.
        QCOMPARE(
            ProviderSpeakerLinker::turnsFromLabels({ span(2, none, 0, 1, "intro"), span(2, A, 1, 2, "a") }),
            (std::optional<QList<SpeakerTurn>>({ { std::nullopt, "intro", 0, 1 }, { 0, "a", 1, 2 } })));

        QCOMPARE(ProviderSpeakerLinker::turnsFromLabels({ span(0, A, 0, 1, "x"), span(1, A, 1, 2, "y") }),
            std::nullopt);
        QCOMPARE(ProviderSpeakerLinker::turnsFromLabels({}), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestProviderSpeakerLinker)
#include "TestProviderSpeakerLinker.moc"
