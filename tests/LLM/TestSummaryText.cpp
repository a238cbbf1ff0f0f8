#include "LLM/LLMTypes.h"
#include "LLM/SummaryReaders.h"
#include "Store/LLMError.h"

#include <QtTest>

using namespace velquin;

class TestSummaryText : public QObject
{
    Q_OBJECT

private slots:
    void title_data();
    void title();
    void attendees_data();
    void attendees();
    void errorTexts();
    void roles();
};

void TestSummaryText::title_data()
{
    QTest::addColumn<QString>("summary");
    QTest::addColumn<std::optional<QString>>("title");
    using T = std::optional<QString>;
    QTest::newRow("first line") << "# Weekly sync\n**Attendees:** Ana Ruiz, Bo Lin\n" << T("Weekly sync");
    QTest::newRow("blanks around") << "  #   Budget review  \n" << T("Budget review");
    QTest::newRow("no-break space and tab") << "\t# Plan\u00a0\n" << T("Plan");
    QTest::newRow("parenthesis means none") << "# (No content)\n# Real title" << T();
    QTest::newRow("empty heading") << "#   \nx" << T();
    QTest::newRow("level two is no title") << "## Topic\n# Title" << T("Title");
    QTest::newRow("no blank after sign") << "#Title\n" << T();
    QTest::newRow("five lines then title") << "a\nb\nc\nd\ne\n# Found" << T("Found");
    QTest::newRow("six lines then title") << "a\nb\nc\nd\ne\nf\n# Too late" << T();
    QTest::newRow("blank lines do not count") << "\n \n\t\na\nb\nc\nd\ne\n# Found" << T("Found");
    QTest::newRow("windows line ends") << "Sure!\r\n# Offsite plan\r\n" << T("Offsite plan");
    QTest::newRow("empty") << "" << T();
}

void TestSummaryText::title()
{
    QFETCH(QString, summary);
    QFETCH(std::optional<QString>, title);
    QCOMPARE(parseSummaryTitle(summary), title);
}

void TestSummaryText::attendees_data()
{
    QTest::addColumn<QString>("summary");
    QTest::addColumn<std::optional<QStringList>>("names");
    using N = std::optional<QStringList>;
    QTest::newRow("two names") << "# Weekly sync\n**Attendees:** Ana Ruiz, Bo Lin\n"
                               << N(QStringList { "Ana Ruiz", "Bo Lin" });
    QTest::newRow("none identified") << "# T\n**Attendees:** (none identified)" << N();
    QTest::newRow("capitals and empty pieces")
        << "# T\nATTENDEES: Ana,, Bo ," << N(QStringList { "Ana", "Bo" });
    QTest::newRow("only commas") << "# T\n**Attendees:** , ,  ," << N();
    QTest::newRow("stars around a name")
        << "**Attendees:** **Ana**, Speaker B" << N(QStringList { "Ana", "Speaker B" });
    QTest::newRow("eighth line") << "1\n2\n3\n4\n5\n6\n7\nAttendees: Ana" << N(QStringList { "Ana" });
    QTest::newRow("ninth line") << "1\n2\n3\n4\n5\n6\n7\n8\nAttendees: Ana" << N();
    QTest::newRow("empty") << "" << N();
}

void TestSummaryText::attendees()
{
    QFETCH(QString, summary);
    QFETCH(std::optional<QStringList>, names);
    QCOMPARE(parseSummaryAttendees(summary), names);
}

void TestSummaryText::errorTexts()
{
    QCOMPARE(LLMError::contextWindowExceeded("Too long, sorry.").errorDescription(),
        QStringLiteral("Too long, sorry."));
    QCOMPARE(LLMError::configurationError("No MLX model is selected.").errorDescription(),
        QStringLiteral("Configuration error: No MLX model is selected."));
    QCOMPARE(LLMError::networkError("The request timed out.").errorDescription(),
        QStringLiteral("Network error: The request timed out."));
}

void TestSummaryText::roles()
{
    for (auto role : { LLMMessage::Role::system, LLMMessage::Role::user, LLMMessage::Role::assistant })
        QCOMPARE(LLMMessage::roleFromRaw(LLMMessage::rawValue(role)), std::optional<LLMMessage::Role>(role));
    QCOMPARE(LLMMessage::rawValue(LLMMessage::Role::assistant), QStringLiteral("assistant"));
    QVERIFY(!LLMMessage::roleFromRaw("System"));
    QVERIFY(!LLMMessage::roleFromRaw("tool"));
}

QTEST_GUILESS_MAIN(TestSummaryText)
#include "TestSummaryText.moc"
