#include "LogCapture.h"
#include "RecordingRig.h"
#include "SlowDisk.h"

#include "Processing/TranscriptionProgressTracker.h"
#include "UI/Recording/MarkdownBlocks.h"
#include "UI/Recording/ProcessingCard.h"
#include "UI/Recording/TranscriptTurnsModel.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

using namespace velquin;
using namespace velquin::test;

namespace {

using State = RecordingProcessingState;

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

RecordingSpeakerSet threeSpeakers()
{
    QList<SpeakerTurn> turns { { 0, QStringLiteral("Welcome to the pricing meeting."), 0, 4 },
        { 1, QStringLiteral("Thanks. Let's start with the été numbers."), 4, 9 },
        { 2, QStringLiteral("I have a question."), 9, 11 } };
    QMap<int, std::vector<float>> centroids { { 0, { 1.f, 0.f, 0.f } }, { 1, { 0.f, 1.f, 0.f } } };
    return RecordingSpeakerSet(turns, centroids, {}, QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC));
}

} // namespace

class TestSummaryViewModel : public QObject
{
    Q_OBJECT

private slots:
    // What the screen derives from the row and the queue's activity.
    void derivedState_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("activityPhase"); // -1 none, 0 transcribing, 1 summarizing
        QTest::addColumn<bool>("hasSummaryText");
        QTest::addColumn<int>("stage");
        QTest::addColumn<bool>("processing");
        QTest::addColumn<bool>("hasSummary");
        QTest::newRow("recorded, idle") << int(State::recorded) << -1 << false << 0 << true << false;
        QTest::newRow("transcribed, idle") << int(State::transcribed) << -1 << false << 1 << true << false;
        QTest::newRow("completed row, summarising job")
            << int(State::completed) << 1 << true << 2 << true << true;
        QTest::newRow("completed") << int(State::completed) << -1 << true << -1 << false << true;
        QTest::newRow("completed, no summary")
            << int(State::completed) << -1 << false << -1 << false << false;
        QTest::newRow("failed") << int(State::summarizationFailed) << -1 << false << -1 << false << false;
        QTest::newRow("failed, transcribing job")
            << int(State::transcriptionFailed) << 0 << false << 1 << true << false;
    }
    void derivedState()
    {
        QFETCH(int, state);
        QFETCH(int, activityPhase);
        QFETCH(bool, hasSummaryText);
        RecordingRig rig;
        rig.add("A", State(state), QStringLiteral("text"),
            hasSummaryText ? std::optional<QString>(QStringLiteral("# Notes")) : std::nullopt);
        if (activityPhase >= 0)
            rig.processing.receiver({ { QStringLiteral("A"),
                { activityPhase == 0 ? ProcessingPhase::transcribing : ProcessingPhase::summarizing,
                    false } } });
        rig.load("A");
        QTEST(rig.vm->stageValue(), "stage");
        QTEST(rig.vm->isProcessing(), "processing");
        QTEST(rig.vm->hasSummary(), "hasSummary");
        QVERIFY(!rig.vm->isWaiting());
    }

    void missingRecordingAndUserPerceivedCharacters()
    {
        RecordingRig rig;
        rig.load("nope");
        QVERIFY(!rig.vm->hasRecording());
        QVERIFY(!rig.vm->hasError());
        // One family emoji of seven code points, and an e with a combining accent.
        rig.add(
            "A", State::completed, QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467e\u0301"));
        rig.load("A");
        QCOMPARE(rig.vm->transcriptCharacterCount(), 2);
        QCOMPARE(rig.vm->durationSeconds(), 3725.0);
    }

    // Opening A then B at once shows B, however late A's read comes back; a refresh of A that
    // returns after the switch changes nothing.
    void aLaterLoadWins()
    {
        RecordingRig rig;
        rig.add("A", State::completed, QStringLiteral("A's words"), QStringLiteral("# A"));
        rig.add("B", State::completed, QStringLiteral("B's words"), QStringLiteral("# B"));
        rig.reads.delayMs.insert(QStringLiteral("A"), 300);
        auto first = rig.vm->loadTask(QStringLiteral("A"));
        rig.load("B");
        await(std::move(first));
        QCOMPARE(rig.vm->recordingID(), QStringLiteral("B"));
        QCOMPARE(rig.vm->summaryText(), QStringLiteral("# B"));

        rig.reads.delayMs.clear();
        rig.load("A");
        rig.reads.delayMs.insert(QStringLiteral("A"), 300);
        auto refresh = rig.vm->refreshCurrentRecording();
        rig.reads.delayMs.clear();
        rig.load("B");
        await(std::move(refresh));
        QCOMPARE(rig.vm->recordingID(), QStringLiteral("B"));
    }

    // A load that fails is the error state; a refresh or action that fails is a message beside
    // the content, which stays.
    void failuresKeepTheContent()
    {
        RecordingRig rig;
        rig.add("A", State::completed, QStringLiteral("words"), QStringLiteral("# A"));
        rig.load("A");
        rig.reads.failFetches = true;
        {
            // The refresh runs every second: a failure that lasts is logged once, not each time.
            LogCapture log;
            for (int i = 0; i < 3; ++i)
                await(rig.vm->refreshCurrentRecording());
            QCOMPARE(log.messages().filter(QStringLiteral("Failed to refresh recording")).size(), 1);
        }
        QVERIFY(!rig.vm->hasError());
        QVERIFY(rig.vm->actionMessage().startsWith(QStringLiteral("Failed to refresh recording: ")));
        QCOMPARE(rig.vm->recordingID(), QStringLiteral("A"));
        rig.vm->dismissActionMessage();
        QVERIFY(rig.vm->actionMessage().isEmpty());

        rig.load("A");
        QCOMPARE(rig.vm->errorMessage(), QStringLiteral("Failed to load recording: the store is unreadable"));
    }

    void processingRequests()
    {
        RecordingRig rig;
        rig.add("done", State::completed, QStringLiteral("words"), QStringLiteral("# S"));
        rig.add("failed", State::transcriptionFailed);
        rig.add("live", State::recording);
        rig.load("done");
        await(rig.vm->retryProcessing());
        await(rig.vm->resummarize(QStringLiteral("  \n ")));
        await(rig.vm->retranscribe());
        rig.load("failed");
        await(rig.vm->retryProcessing());
        await(rig.vm->resummarizeWithNames()); // no transcript: nothing
        // A recording still being captured has no file to work on: nothing is queued for it.
        rig.load("live");
        await(rig.vm->retryProcessing());
        await(rig.vm->retranscribe());
        QCOMPARE(rig.processing.enqueued.size(), 3);
        QCOMPARE(rig.processing.enqueued[0].request, ProcessingRequest::summary);
        QCOMPARE(rig.processing.enqueued[1].request, ProcessingRequest::everything);
        QCOMPARE(rig.processing.enqueued[2].request, ProcessingRequest::missing);
        QCOMPARE(rig.processing.enqueued[2].recordingID, QStringLiteral("failed"));
    }

    void copyingRaisesTheToastForAWhile()
    {
        RecordingRig rig;
        rig.add("A", State::completed, QStringLiteral("words"));
        rig.load("A");
        rig.vm->copySummary(); // no summary: nothing
        QVERIFY(!rig.vm->showingCopiedToast());
        rig.vm->copyTranscript();
        QCOMPARE(rig.clipboard, QStringList { QStringLiteral("words") });
        QVERIFY(rig.vm->showingCopiedToast());
        QTRY_VERIFY_WITH_TIMEOUT(!rig.vm->showingCopiedToast(), 2000);
    }

    // Export never destroys the recording or the user's file at the destination.
    void exportCopiesSafely()
    {
        RecordingRig rig;
        const RecordingInfo a = rig.add("A", State::completed, QStringLiteral("words"), std::nullopt,
            QStringLiteral("Weekly sync / Q4"));
        rig.load("A");
        const QString source = a.recordingURL.toLocalFile();
        const QByteArray audio = readAll(source);

        // The proposed name is the recording's title and start, safe as a file name.
        QSignalSpy asked(rig.vm.get(), &SummaryViewModel::exportRequested);
        rig.vm->exportAudio();
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0][1].toString(),
            QStringLiteral("Weekly sync - Q4 %1.caf")
                .arg(a.startDate.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH.mm"))));

        // Onto its own file: refused, the recording intact.
        QVERIFY(!await(rig.vm->exportAudioTo(QStringLiteral("A"), a.recordingURL.toString())));
        QCOMPARE(readAll(source), audio);
        QVERIFY(rig.vm->actionMessage().startsWith(QStringLiteral("Failed to export: ")));

        // Into a folder it cannot write: the file already there stays as it was.
        const QString locked = rig.env.root() + "/locked";
        QDir().mkpath(locked);
        QFile old(locked + "/meeting.caf");
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("the user's own file");
        old.close();
        ::chmod(locked.toLocal8Bit().constData(), 0500);
        const bool wrote = await(rig.vm->exportAudioTo(QStringLiteral("A"), locked + "/meeting.caf"));
        ::chmod(locked.toLocal8Bit().constData(), 0700);
        if (::geteuid() != 0) { // root writes anywhere
            QVERIFY(!wrote);
            QCOMPARE(readAll(locked + "/meeting.caf"), QByteArray("the user's own file"));
        }

        // An existing file is replaced by a whole copy; nothing is left beside it.
        QVERIFY(await(rig.vm->exportAudioTo(QStringLiteral("A"), QUrl::fromLocalFile(locked + "/meeting.caf").toString())));
        QCOMPARE(readAll(locked + "/meeting.caf"), audio);
        QCOMPARE(QDir(locked).entryList(QDir::Files | QDir::Hidden).size(), 1);

        // A destination chosen for A is not used for B.
        rig.add("B", State::completed);
        rig.load("B");
        QVERIFY(!await(rig.vm->exportAudioTo(QStringLiteral("A"), locked + "/other.caf")));
        QVERIFY(!QFile::exists(locked + "/other.caf"));

        QFile::remove(rig.vm->audioURL().toLocalFile());
        rig.vm->exportAudio();
        QCOMPARE(rig.vm->actionMessage(), QStringLiteral("Recording file not found"));
        QVERIFY(!rig.vm->hasError());
    }

    // What a save dialog hands over is taken as the user typed it, and the copy is an ordinary
    // file of the user's (the mode new files get under the umask), not a private one.
    void exportTakesTypedPathsAndTheUsersFileMode_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("expected"); // under the test's root; empty: refused
        QTest::newRow("absolute path") << "<root>/out/a.caf" << "out/a.caf";
        QTest::newRow("file URL") << "file://<root>/out/b%20c.caf" << "out/b c.caf";
        QTest::newRow("path with spaces") << "<root>/out/Weekly sync 2026.caf" << "out/Weekly sync 2026.caf";
        QTest::newRow("not on this computer") << "smb://server/share/a.caf" << "";
        QTest::newRow("missing folder") << "<root>/nowhere/a.caf" << "";
    }
    void exportTakesTypedPathsAndTheUsersFileMode()
    {
        QFETCH(QString, typed);
        QFETCH(QString, expected);
        RecordingRig rig;
        const RecordingInfo a = rig.add("A", State::completed, QStringLiteral("words"));
        rig.load("A");
        QVERIFY(QDir().mkpath(rig.env.root() + "/out"));
        ::chmod(a.recordingURL.toLocalFile().toLocal8Bit().constData(), 0600); // recordings are private
        const mode_t previous = ::umask(022);
        const bool exported = await(rig.vm->exportAudioTo(QStringLiteral("A"), typed.replace("<root>", rig.env.root())));
        ::umask(previous);
        if (expected.isEmpty()) {
            QVERIFY(!exported);
            QVERIFY(rig.vm->actionMessage().startsWith(QStringLiteral("Failed to export: ")));
            QVERIFY(QDir(rig.env.root() + "/out").isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
            return;
        }
        QVERIFY2(exported, qPrintable(rig.vm->actionMessage()));
        const QString target = rig.env.root() + "/" + expected;
        QCOMPARE(readAll(target), readAll(a.recordingURL.toLocalFile()));
        struct stat st {};
        QCOMPARE(::stat(target.toLocal8Bit().constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, mode_t(0644));
    }

    // The copy runs on a worker: the screen stays live and shows it under way, then done.
    void exportRunsOffTheMainThreadAndSaysWhenDone()
    {
        RecordingRig rig;
        rig.add("A", State::completed, QStringLiteral("words"));
        rig.load("A");
        const QString target = rig.env.root() + "/exported.caf";
        slowdisk::hold();
        auto exporting = rig.vm->exportAudioTo(QStringLiteral("A"), target);
        const bool underWay = rig.vm->isExporting();
        const QString status = rig.vm->exportStatus();
        const bool diskAsked = QTest::qWaitFor([] { return slowdisk::waiting() > 0; }, 20000);
        // A second export meanwhile is refused, not run over the first.
        const bool second = await(rig.vm->exportAudioTo(QStringLiteral("A"), rig.env.root() + "/second.caf"));
        slowdisk::release();
        QVERIFY(underWay);
        QCOMPARE(status, QStringLiteral("Exporting \u201cexported.caf\u201d\u2026"));
        QVERIFY(diskAsked);
        QVERIFY(!second);
        QVERIFY(await(std::move(exporting)));
        QVERIFY(!rig.vm->isExporting());
        QCOMPARE(rig.vm->exportStatus(), QStringLiteral("Exported \u201cexported.caf\u201d"));
        QCOMPARE(rig.vm->exportProgress(), 1.0);
        QTRY_VERIFY_WITH_TIMEOUT(rig.vm->exportStatus().isEmpty(), 10000);
    }

    void deleteRemovesEverythingOfTheRecording()
    {
        RecordingRig rig;
        const RecordingInfo a = rig.add("A", State::completed, QStringLiteral("words"));
        rig.speakers.save(threeSpeakers(), QStringLiteral("A"));
        const std::optional<Topic> topic = rig.topics.createTopic(QStringLiteral("Pricing"));
        QVERIFY(topic);
        rig.topics.assign(topic->id, QStringLiteral("A"));
        rig.load("A");
        QVERIFY(await(rig.vm->deleteRecording()));
        QCOMPARE(rig.processing.stopped, QStringList { QStringLiteral("A") });
        QVERIFY(!await(rig.repository.fetchRecording(QStringLiteral("A"))));
        QVERIFY(!QFile::exists(a.recordingURL.toLocalFile()));
        QVERIFY(!rig.speakers.load(QStringLiteral("A")));
        QVERIFY(!rig.topics.assignments().contains(QStringLiteral("A")));
        QVERIFY(!rig.vm->hasRecording());

        // One still being captured is not deleted from here.
        const RecordingInfo live = rig.add("live", State::recording);
        rig.load("live");
        QVERIFY(!await(rig.vm->deleteRecording()));
        QVERIFY(await(rig.repository.fetchRecording(QStringLiteral("live"))));
        QVERIFY(QFile::exists(live.recordingURL.toLocalFile()));
    }

    void renameTrimsAndIgnoresBlank()
    {
        RecordingRig rig;
        rig.add("A", State::completed, {}, {}, QStringLiteral("Old"));
        rig.load("A");
        await(rig.vm->renameRecording(QStringLiteral("   ")));
        QCOMPARE(rig.vm->title(), QStringLiteral("Old"));
        await(rig.vm->renameRecording(QStringLiteral("  Pricing review \n")));
        QCOMPARE(rig.vm->title(), QStringLiteral("Pricing review"));
    }

    // Naming teaches a voice print (when the speaker has one), rewrites the transcript's labels,
    // and clearing forgets the print again.
    void namingSpeakers()
    {
        RecordingRig rig;
        rig.add("A", State::completed, QStringLiteral("old labels"), QStringLiteral("# S"));
        rig.speakers.save(threeSpeakers(), QStringLiteral("A"));
        rig.load("A");
        QCOMPARE(rig.vm->speakerRows().size(), 3);
        QCOMPARE(SummaryViewModel::speakersSummaryText(rig.vm->speakerRows()), QStringLiteral("3 speakers"));

        await(rig.vm->nameSpeaker(0, QStringLiteral("  Dora ")));
        await(rig.vm->nameSpeaker(2, QStringLiteral("Kit"))); // no centroid: no print
        QCOMPARE(rig.voices.knownNames(), QStringList { QStringLiteral("Dora") });
        QVERIFY(rig.vm->transcriptText().startsWith(QStringLiteral("Dora: Welcome")));
        QVERIFY(rig.vm->transcriptText().contains(QStringLiteral("Kit: I have a question.")));
        QCOMPARE(rig.speakers.load(QStringLiteral("A"))->names.value(0), QStringLiteral("Dora"));
        QCOMPARE(
            SummaryViewModel::speakersSummaryText(rig.vm->speakerRows()), QStringLiteral("2 of 3 named"));
        const QVariantMap kit = rig.vm->speakerRows().at(2).toMap();
        QCOMPARE(SummaryViewModel::speakerStatsLine(kit),
            QStringLiteral("Speaker C \u2022 2s of speech \u2022 not learnable"));

        await(rig.vm->nameSpeaker(0, QString()));
        QVERIFY(rig.voices.knownNames().isEmpty());
        QVERIFY(rig.vm->transcriptText().startsWith(QStringLiteral("Speaker A: Welcome")));
    }

    // Naming a speaker just after a new transcript was stored used to write the old transcript and
    // the old speakers back over the new ones; naming during a transcription could do the same.
    void namingNeverBringsBackAnOldTranscript_data()
    {
        QTest::addColumn<bool>("transcribing");
        QTest::newRow("new transcript stored meanwhile") << false;
        QTest::newRow("being transcribed") << true;
    }
    void namingNeverBringsBackAnOldTranscript()
    {
        QFETCH(bool, transcribing);
        RecordingRig rig;
        const RecordingSpeakerSet first = threeSpeakers();
        rig.add("A", State::completed, first.labeledText(), QStringLiteral("# S"));
        rig.speakers.save(first, QStringLiteral("A"));
        rig.load("A");
        QCOMPARE(rig.vm->speakerRows().size(), 3);

        // What a new pass stores while the screen still shows the first one.
        QList<SpeakerTurn> turns { { 0, QStringLiteral("An entirely new transcript."), 0, 6 },
            { 1, QStringLiteral("With other speakers."), 6, 9 } };
        const RecordingSpeakerSet second(
            turns, { { 0, { 0.f, 0.f, 1.f } } }, {}, QDateTime::fromSecsSinceEpoch(1'700'000'600, Qt::UTC));
        await(rig.repository.updateTranscription(QStringLiteral("A"), second.labeledText()));
        rig.speakers.save(second, QStringLiteral("A"));
        if (transcribing)
            await(rig.repository.updateState(QStringLiteral("A"), State::transcribing));

        await(rig.vm->nameSpeaker(1, QStringLiteral("Dora")));
        const std::optional<RecordingInfo> row = await(rig.repository.fetchRecording(QStringLiteral("A")));
        QCOMPARE(row->transcriptionText, std::optional<QString>(second.labeledText()));
        QCOMPARE(rig.speakers.load(QStringLiteral("A")), std::optional<RecordingSpeakerSet>(second));
        QVERIFY(rig.voices.knownNames().isEmpty());
        QVERIFY(rig.vm->actionMessage().startsWith(QStringLiteral("Couldn't name the speaker")));
        if (!transcribing) {
            // The screen now shows the new transcript, where naming works again.
            QCOMPARE(rig.vm->speakerRows().size(), 2);
            await(rig.vm->nameSpeaker(1, QStringLiteral("Dora")));
            QCOMPARE(rig.speakers.load(QStringLiteral("A"))->names.value(1), QStringLiteral("Dora"));
            QVERIFY(await(rig.repository.fetchRecording(QStringLiteral("A")))
                        ->transcriptionText->contains(QStringLiteral("Dora: With other speakers.")));
        }
    }

    // A voice print that cannot be written is said, not swallowed.
    void aVoicePrintThatIsNotSavedIsShown()
    {
        RecordingRig rig;
        rig.add("A", State::completed, QStringLiteral("t"));
        rig.speakers.save(threeSpeakers(), QStringLiteral("A"));
        rig.load("A");
        // A folder where the file belongs: no write can replace it.
        QVERIFY(QDir().mkpath(rig.voices.fileURL()));
        await(rig.vm->nameSpeaker(1, QStringLiteral("Sam")));
        QVERIFY(rig.vm->actionMessage().startsWith(QStringLiteral("Couldn't save the voice sample: ")));
    }

    void turnSearchFoldsCaseAndAccents_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("matches");
        QTest::addColumn<QString>("firstHtml");
        QTest::newRow("empty") << QString() << 3 << QStringLiteral("Welcome to the pricing meeting.");
        QTest::newRow("accented capitals") << QStringLiteral(
            "ÉTÉ") << 1 << QStringLiteral("Thanks. Let's start with the <mark>été</mark> numbers.");
        QTest::newRow("case") << QStringLiteral("MEETING") << 1
                              << QStringLiteral("Welcome to the pricing <mark>meeting</mark>.");
        QTest::newRow("one space") << QStringLiteral(" ") << 3 << QString();
        QTest::newRow("none") << QStringLiteral("budget") << 0 << QString();
    }
    void turnSearchFoldsCaseAndAccents()
    {
        QFETCH(QString, query);
        QFETCH(int, matches);
        QFETCH(QString, firstHtml);
        TranscriptTurnsModel model;
        const RecordingSpeakerSet set = threeSpeakers();
        model.setSpeakerSet(&set);
        model.setQuery(query);
        QCOMPARE(model.rowCount(), matches);
        if (!firstHtml.isEmpty()) {
            QString html = model.data(model.index(0), TranscriptTurnsModel::HtmlRole).toString();
            html.replace(
                QRegularExpression(QStringLiteral("<span style=\"[^\"]*\">")), QStringLiteral("<mark>"));
            html.replace(QStringLiteral("</span>"), QStringLiteral("</mark>"));
            QCOMPARE(html, firstHtml);
        }
    }

    void turnHighlightsDoNotOverlap()
    {
        const FoldedText folded = FoldedText::fold(QStringLiteral("aaa Straße ÅA"));
        // "aaa" holds one "aa", not two; "ÅA" folds to a second one.
        QCOMPARE(folded.matches(QStringLiteral("aa")), (QList<QPair<int, int>> { { 0, 2 }, { 11, 13 } }));
        QCOMPARE(folded.matches(FoldedText::fold(QStringLiteral("Å")).text).size(), 6);
        QCOMPARE(TranscriptTurnsModel::formatTime(59.9), QStringLiteral("0:59"));
        QCOMPARE(TranscriptTurnsModel::formatTime(3722.5), QStringLiteral("1:02:02"));
        QCOMPARE(TranscriptTurnsModel::formatTime(-1), QStringLiteral("0:00"));
    }

    void markdownBlocks()
    {
        const QVariantList blocks = MarkdownBlocks::parse(
            QStringLiteral("# Pricing review\n\nAttendees: **Dora**, *Kit* and ~~Sam~~ <script>x</script>\n\n"
                           "## 1. Prices\n\n| Item | Price |\n|:--|--:|\n| Basic | 10 |\n| Pro |\n\n"
                           "### Action items\n\n- [x] Send the table\n- [ ] Call [Kit](https://example.com) "
                           "and [there](../x)\n"
                           "  1. nested\n\n```\nlong line\n```\n\n---\n"));
        QStringList kinds;
        for (const QVariant& b : blocks)
            kinds << b.toMap().value("kind").toString();
        QCOMPARE(kinds,
            (QStringList { "heading", "paragraph", "heading", "table", "heading", "item", "item", "item",
                "code", "rule" }));
        QCOMPARE(blocks[0].toMap().value("level").toInt(), 1);
        QCOMPARE(blocks[1].toMap().value("html").toString(),
            QStringLiteral(
                "Attendees: <b>Dora</b>, <i>Kit</i> and <s>Sam</s> &lt;script&gt;x&lt;/script&gt;"));
        const QVariantMap table = blocks[3].toMap();
        QCOMPARE(table.value("align").toList(), (QVariantList { "left", "right" }));
        QCOMPARE(table.value("header").toList(), (QVariantList { "Item", "Price" }));
        QCOMPARE(table.value("rows").toList().at(1).toList(), (QVariantList { "Pro", "" }));
        QCOMPARE(blocks[5].toMap().value("task").toInt(), 1);
        QCOMPARE(blocks[6].toMap().value("task").toInt(), 0);
        QCOMPARE(blocks[6].toMap().value("html").toString(),
            QStringLiteral("Call <a href=\"https://example.com\">Kit</a> and there"));
        QCOMPARE(blocks[7].toMap().value("marker").toString(), QStringLiteral("1."));
        QCOMPARE(blocks[7].toMap().value("depth").toInt(), 2);
        QCOMPARE(blocks[8].toMap().value("text").toString(), QStringLiteral("long line"));
    }

    // The summary is parsed off the main thread: the recording shows at once and its blocks follow;
    // another recording's blocks never stand for the one shown, however late their parse ends,
    // and a changed text of the same recording keeps the old blocks until the new ones are ready.
    void summaryBlocksFollowTheShownRecording()
    {
        RecordingRig rig;
        QString longSummary = QStringLiteral("# A\n\n");
        for (int i = 0; i < 20'000; ++i)
            longSummary += QStringLiteral("- point %1 of **A**\n").arg(i);
        rig.add("A", State::completed, QStringLiteral("words"), longSummary);
        rig.add("B", State::completed, QStringLiteral("words"), QStringLiteral("# B"));
        const auto firstHtml = [&] {
            const QVariantList blocks = rig.vm->summaryBlocks();
            return blocks.isEmpty() ? QString() : blocks.first().toMap().value("html").toString();
        };
        QStringList atRecordingChange;
        QStringList shown;
        connect(rig.vm.get(), &SummaryViewModel::recordingChanged, this,
            [&] { atRecordingChange << rig.vm->recordingID() + QLatin1Char(':') + firstHtml(); });
        connect(rig.vm.get(), &SummaryViewModel::summaryBlocksChanged, this,
            [&] { shown << rig.vm->recordingID() + QLatin1Char(':') + firstHtml(); });

        rig.load("A");
        rig.load("B");
        QTRY_COMPARE_WITH_TIMEOUT(firstHtml(), QStringLiteral("B"), 20'000);
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        QCOMPARE(atRecordingChange, (QStringList { "A:", "B:" }));
        QCOMPARE(shown.last(), QStringLiteral("B:B"));
        for (const QString& entry : shown)
            QVERIFY2(!entry.startsWith(QLatin1String("B:")) || entry == QLatin1String("B:")
                    || entry == QLatin1String("B:B"),
                qPrintable(entry));
        QCOMPARE(rig.vm->summaryBlocks().size(), 1);

        await(rig.repository.updateSummary(QStringLiteral("B"), QStringLiteral("# B again")));
        await(rig.vm->refreshCurrentRecording());
        QCOMPARE(atRecordingChange.last(), QStringLiteral("B:B"));
        QTRY_COMPARE_WITH_TIMEOUT(firstHtml(), QStringLiteral("B again"), 20'000);
    }

    // Text nested far deeper than anyone writes (a small model stuck repeating "- ", or any
    // cloud answer) is shown, not a crash: every level's text is kept.
    void deeplyNestedMarkdown_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<int>("blockCount");
        QTest::addColumn<int>("lastDepth");
        QTest::addColumn<int>("lastQuote");
        // Each level of the list is an item of its own, the innermost one holding the text.
        QTest::newRow("lists") << QStringLiteral("- ").repeated(10'000) + QStringLiteral("end") << 10'000
                               << 10'000 << 0;
        QTest::newRow("quotes") << QStringLiteral("> ").repeated(10'000) + QStringLiteral("end") << 1 << 0
                                << 10'000;
        QTest::newRow("quoted lists")
            << QStringLiteral("> 1. ").repeated(5'000) + QStringLiteral("end") << 5'000 << 5'000 << 5'000;
        QTest::newRow("emphasis") << QStringLiteral("*").repeated(50'000) + QStringLiteral("end")
                + QStringLiteral("*").repeated(50'000)
                                  << 1 << 0 << 0;
        QTest::newRow("links") << QStringLiteral("[").repeated(20'000) + QStringLiteral("end")
                + QStringLiteral("](https://example.com)").repeated(20'000)
                               << 1 << 0 << 0;
        QTest::newRow("strikethrough in emphasis") << QStringLiteral("*~~").repeated(10'000)
                + QStringLiteral("end") + QStringLiteral("~~*").repeated(10'000)
                                                   << 1 << 0 << 0;
    }
    void deeplyNestedMarkdown()
    {
        QFETCH(QString, markdown);
        const QVariantList blocks = MarkdownBlocks::parse(markdown);
        QTEST(int(blocks.size()), "blockCount");
        const QVariantMap last = blocks.last().toMap();
        QTEST(last.value("depth").toInt(), "lastDepth");
        QTEST(last.value("quote").toInt(), "lastQuote");
        const QString html = last.value("html").toString();
        QVERIFY(html.contains(QStringLiteral("end")));
        // The formatting shown stays shallow, however deep the source nests it.
        int open = 0;
        int deepest = 0;
        for (const QRegularExpressionMatch& tag :
            QRegularExpression(QStringLiteral("<(/?)[a-z]+[^>]*?(/?)>")).globalMatch(html)) {
            if (!tag.captured(2).isEmpty())
                continue;
            open += tag.captured(1).isEmpty() ? 1 : -1;
            deepest = std::max(deepest, open);
        }
        QCOMPARE(open, 0);
        QVERIFY2(deepest <= 16, qPrintable(html.left(200)));
    }

    // A retry is a pass of its own: the card counts from the pass's start as the queue reports it,
    // not from the failed pass's last change of the row; within a pass the bar never moves back.
    void aRetryStartsItsOwnClockAndTheBarOnlyMovesForward()
    {
        RecordingRig rig;
        rig.add("A", State::transcriptionFailed);
        rig.load("A");
        QCOMPARE(rig.vm->stageValue(), -1);
        const QDateTime failedAt = rig.vm->modifiedAt();
        // The retry runs 160 seconds after the failure and has not stored its first state yet.
        const QDateTime retryStart = failedAt.addSecs(160);
        rig.processing.receiver(
            { { "A", ProcessingActivity { ProcessingPhase::transcribing, false, retryStart } } });
        QCOMPARE(rig.vm->stageValue(), int(ProcessingStage::transcribing));
        QCOMPARE(rig.vm->processingStartedAt(), retryStart);
        // Queued: no pass yet, the row's time stands.
        rig.processing.receiver({ { "A", ProcessingActivity { ProcessingPhase::transcribing, true, {} } } });
        QCOMPARE(rig.vm->processingStartedAt(), failedAt);

        // The bar: long past its estimate it stands at 95%; a fraction of 60% that arrives then
        // holds it there. A new pass starts its bar afresh.
        ProcessingCard card(&rig.tracker, &rig.defaults);
        const QDateTime longAgo = QDateTime::currentDateTimeUtc().addSecs(-100000);
        auto bar = [&](const QDateTime& startedAt) {
            return card.snapshot(int(ProcessingStage::transcribing), 60, 0, false, startedAt, "A", false)
                .value("progress")
                .toList()
                .at(1)
                .toDouble();
        };
        QCOMPARE(bar(longAgo), 0.95);
        rig.tracker.track(QStringLiteral("A"));
        rig.tracker.update(0.6, QStringLiteral("A"));
        QCOMPARE(bar(longAgo), 0.95);
        rig.tracker.update(0.97, QStringLiteral("A"));
        QCOMPARE(bar(longAgo), 0.97);
        rig.tracker.finish(QStringLiteral("A"));
        QVERIFY(bar(QDateTime::currentDateTimeUtc()) < 0.5);
    }

    void processingCardFigures()
    {
        TestEnvironment env;
        Defaults defaults(env.configHome() + "/defaults.json");
        const ProcessingEstimator estimator(defaults);
        TranscriptionProgressTracker tracker;
        const QDateTime now = QDateTime::fromSecsSinceEpoch(1'700'000'100, Qt::UTC);
        ProcessingCardInputs in;
        in.currentStage = ProcessingStage::transcribing;
        in.recordingID = QStringLiteral("A");
        in.audioDuration = 600;

        // Without a start the elapsed time is 0 and no timing shows.
        ProcessingCardState none(in, &tracker, estimator, now);
        QCOMPARE(none.elapsed(), 0.0);
        QVERIFY(!none.showsTiming());
        in.startedAt = now.addMSecs(-1000);
        QVERIFY(!ProcessingCardState(in, &tracker, estimator, now).showsTiming());
        in.startedAt = now.addMSecs(-1500);
        QVERIFY(ProcessingCardState(in, &tracker, estimator, now).showsTiming());

        tracker.track(QStringLiteral("A"));
        tracker.update(0.01, QStringLiteral("A"));
        QCOMPARE(
            ProcessingCardState(in, &tracker, estimator, now).stageProgress(ProcessingStage::transcribing),
            0.02);
        tracker.update(0.995, QStringLiteral("A"));
        QCOMPARE(
            ProcessingCardState(in, &tracker, estimator, now).stageProgress(ProcessingStage::transcribing),
            0.98);
        QCOMPARE(
            ProcessingCardState(in, &tracker, estimator, now).stageProgress(ProcessingStage::recorded), 1.0);
        QCOMPARE(
            ProcessingCardState(in, &tracker, estimator, now).stageProgress(ProcessingStage::summarizing),
            0.0);

        in.isWaiting = true;
        const ProcessingCardState waiting(in, &tracker, estimator, now);
        QCOMPARE(waiting.headline(), QStringLiteral("Waiting to start"));
        QCOMPARE(waiting.stageProgress(ProcessingStage::transcribing), 0.0);
        QVERIFY(!waiting.showsTiming());

        QCOMPARE(ProcessingCardState::formatSeconds(0.4), QStringLiteral("0s"));
        QCOMPARE(ProcessingCardState::formatSeconds(59.5), QStringLiteral("1m 0s"));
        QCOMPARE(ProcessingCardState::formatSeconds(3725), QStringLiteral("62m 5s"));
        QCOMPARE(ProcessingCardState::formatSeconds(-5), QStringLiteral("0s"));

        // Summarising: the estimate follows the transcript's length only and no fraction is read.
        in.isWaiting = false;
        in.currentStage = ProcessingStage::summarizing;
        in.transcriptChars = 0;
        in.startedAt = now.addSecs(-200);
        const ProcessingCardState late(in, &tracker, estimator, now);
        QVERIFY(!late.transcriptionFraction());
        QCOMPARE(late.remainingText(), QStringLiteral("taking longer than expected\u2026"));
        QCOMPARE(late.detailText(), QStringLiteral("Summarizing the transcript."));
    }
};

QTEST_GUILESS_MAIN(TestSummaryViewModel)
#include "TestSummaryViewModel.moc"
