// The recording screen loaded for real on the test display (Xvfb) over its real view model, and
// its player against the test sound server.

#include "RecordingRig.h"
#include "SlowDisk.h"
#include "QuickTestSupport.h"

#include "../Audio/AudioTestSupport.h"
#include "Audio/CafAudioReader.h"
#include "Audio/OpusEncoder.h"
#include "Platform/SoundServer.h"
#include "UI/Recording/AudioPlaybackController.h"
#include "UI/Recording/RecordingQml.h"
#include "UI/Recording/TranscriptTurnsModel.h"

#include <QApplication>
#include <QQuickItem>

extern "C" {
#include <libavformat/avformat.h>
}

#include <atomic>
#include <cmath>

using namespace velquin;
using namespace velquin::test;

namespace {

using State = RecordingProcessingState;

const QString kSummary
    = QStringLiteral("# Pricing review\n\nAttendees: Dora Venn, Kit Sorn\n\n## 1. Prices for next year\n\n"
                     "The team agreed on **three tiers**; the *basic* tier stays as it is.\n\n"
                     "| Tier | Price | Seats |\n|:--|--:|:-:|\n| Basic | 10 | 1 |\n| Team | 45 | 5 |\n| "
                     "Business | 120 | 20 |\n\n"
                     "### Action items\n\n- [x] Dora sends the price table\n- [ ] Kit checks the ~~old~~ new "
                     "contract terms\n\n"
                     "```\ncurl -X POST "
                     "https://example.com/api/v1/prices/"
                     "update?tier=business&seats=20&currency=EUR&effective=2027-01-01&notify=true\n```\n\n"
                     "> Decisions are final once the table is sent.\n");

// A real recording file: two seconds of a tone, as the program stores it (Opus in CAF).
QString writeRecording(const QString& folder, const QString& id, double seconds = 2)
{
    const QString partial = folder + "/" + id + ".partial.caf";
    writePartial(partial, sine(440, seconds, 0.4f));
    const QString final = folder + "/" + id + ".caf";
    OpusEncoder::encodeFile(partial, final, 24000);
    QFile::remove(partial);
    return final;
}

// What FFmpeg makes of a file: its codec and length in seconds, or an empty codec.
QPair<QString, double> probe(const QString& path)
{
    AVFormatContext* context = nullptr;
    if (avformat_open_input(&context, path.toUtf8().constData(), nullptr, nullptr) < 0)
        return {};
    QPair<QString, double> result;
    if (avformat_find_stream_info(context, nullptr) >= 0 && context->nb_streams > 0) {
        result.first = QString::fromLatin1(avcodec_get_name(context->streams[0]->codecpar->codec_id));
        result.second = double(context->duration) / AV_TIME_BASE;
    }
    avformat_close_input(&context);
    return result;
}

RecordingSpeakerSet twoSpeakers()
{
    QList<SpeakerTurn> turns;
    for (int i = 0; i < 12; ++i)
        turns.append({ i % 2,
            i == 7 ? QStringLiteral("The Été pricing needs a decision before the summer.")
                   : QStringLiteral("Turn %1 of the meeting, where we talk about prices and seats.").arg(i),
            i * 0.15, i * 0.15 + 0.15 });
    QMap<int, std::vector<float>> centroids { { 0, { 1.f, 0.f } }, { 1, { 0.f, 1.f } } };
    return RecordingSpeakerSet(turns, centroids, {}, QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC));
}

// Types any text, accents included, key by key.
void typeInto(QWindow* window, const QString& text)
{
    for (const QChar c : text)
        QTest::sendKeyEvent(QTest::Click, window, Qt::Key_unknown, QString(c), Qt::NoModifier);
    QTest::qWait(30);
}

void pressKey(QWindow* window, Qt::Key key)
{
    QTest::keyClick(window, key);
    QTest::qWait(30);
}

} // namespace

class TestRecordingScreen : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        registerRecordingQmlTypes();
        QApplication::setEffectEnabled(Qt::UI_AnimateMenu, false);
    }

    // Read, switch tabs, search, name a speaker and export, in a real window.
    void readSearchNameAndExport()
    {
        RecordingRig rig;
        rig.add("A", State::completed, QStringLiteral("old"), kSummary, QStringLiteral("Pricing review"));
        // The row's file: a real recording.
        const QString audio = writeRecording(rig.env.root(), "A");
        QFile::remove(rig.env.root() + "/A.caf.tmp");
        rig.speakers.save(twoSpeakers(), QStringLiteral("A"));
        await(rig.repository.updateTranscription(QStringLiteral("A"), twoSpeakers().labeledText()));

        QStringList warnings;
        auto view = show(QStringLiteral("qrc:/Velquin/Recording/SummaryView.qml"),
            { { "viewModel", QVariant::fromValue<QObject*>(rig.vm.get()) }, { "recordingID", "A" } },
            &warnings);
        QTRY_VERIFY(rig.vm->hasSummary());
        QVERIFY(QTest::qWaitFor([&] { return findItem(view->rootObject(), "summaryList"); }, 3000));
        auto* list = find(*view, "summaryList");
        QTRY_COMPARE(list->property("count").toInt(), 10);
        grab(*view, "recording-summary");
        QCOMPARE(accessibleName(find(*view, "moreActions")), QStringLiteral("More actions"));
        QVERIFY2(unnamedFocusableControls(view->rootObject()).isEmpty(),
            qPrintable(unnamedFocusableControls(view->rootObject()).join(", ")));

        // To the transcript tab from the keyboard.
        auto* transcriptTab = find(*view, "transcriptTab");
        transcriptTab->forceActiveFocus();
        pressKey(view.get(), Qt::Key_Space);
        QVERIFY(QTest::qWaitFor([&] { return findItem(view->rootObject(), "turnsList"); }, 3000));
        QTRY_COMPARE(find(*view, "turnsList")->property("count").toInt(), 12);

        // Search: accents and case folded, the match marked.
        auto* search = find(*view, "transcriptSearch");
        search->forceActiveFocus();
        typeInto(view.get(), QStringLiteral("ÉTÉ"));
        QTRY_COMPARE(find(*view, "turnsList")->property("count").toInt(), 1);
        QCOMPARE(find(*view, "resultCount")->property("text").toString(), QStringLiteral("1 result"));
        auto* turns = qobject_cast<TranscriptTurnsModel*>(rig.vm->turns());
        QVERIFY(turns->data(turns->index(0), TranscriptTurnsModel::HtmlRole)
                    .toString()
                    .contains(QStringLiteral(">Été</span>")));
        grab(*view, "recording-search");
        pressKey(view.get(), Qt::Key_Escape); // clears the search
        QTRY_COMPARE(find(*view, "turnsList")->property("count").toInt(), 12);

        // Name the first speaker: the turns and the transcript follow, the voice is learnt.
        auto* nameButton = find(*view, "nameButton0");
        nameButton->forceActiveFocus();
        pressKey(view.get(), Qt::Key_Space);
        QTRY_VERIFY(find(*view, "nameField0")->hasActiveFocus());
        typeInto(view.get(), QStringLiteral("Dora"));
        pressKey(view.get(), Qt::Key_Return);
        QTRY_VERIFY(rig.vm->transcriptText().startsWith(QStringLiteral("Dora: Turn 0")));
        QCOMPARE(rig.voices.knownNames(), QStringList { QStringLiteral("Dora") });
        QCOMPARE(
            turns->data(turns->index(0), TranscriptTurnsModel::LabelRole).toString(), QStringLiteral("Dora"));
        grab(*view, "recording-transcript");
        QVERIFY(rig.processing.enqueued.isEmpty()); // another speaker is still unnamed

        // Naming the last one closes the panel and, once the name is stored, asks for a summary
        // with the names.
        find(*view, "nameButton1")->forceActiveFocus();
        pressKey(view.get(), Qt::Key_Space);
        QTRY_VERIFY(find(*view, "nameField1")->hasActiveFocus());
        typeInto(view.get(), QStringLiteral("Kit"));
        pressKey(view.get(), Qt::Key_Return);
        QTRY_COMPARE(rig.processing.enqueued.size(), 1);
        QCOMPARE(rig.processing.enqueued[0].request, ProcessingRequest::summary);
        QVERIFY(rig.vm->transcriptText().contains(QStringLiteral("Kit: Turn 1")));
        QCOMPARE(accessibleName(find(*view, "speakersToggle")),
            QStringLiteral("Name the speakers in this recording"));

        // The dark palette.
        const QPalette light = QGuiApplication::palette();
        QPalette dark;
        dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
        dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
        dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
        dark.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
        dark.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
        dark.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
        dark.setColor(QPalette::PlaceholderText, QColor(0xa0, 0xa0, 0xa0));
        dark.setColor(QPalette::Mid, QColor(0x60, 0x60, 0x60));
        QGuiApplication::setPalette(dark);
        find(*view, "summaryTab")->forceActiveFocus();
        pressKey(view.get(), Qt::Key_Space);
        const QImage darkShot = grab(*view, "recording-summary-dark");
        QVERIFY(qGray(darkShot.pixel(darkShot.width() - 5, darkShot.height() / 2)) < 80);
        QGuiApplication::setPalette(light);

        // Export: the program is asked where (the desktop's own dialog, outside this screen); the
        // screen says when the copy is done; the copy is the recording, and FFmpeg reads it.
        QSignalSpy asked(rig.vm.get(), &SummaryViewModel::exportRequested);
        rig.vm->exportAudio();
        QCOMPARE(asked.size(), 1);
        QVERIFY(asked[0][1].toString().endsWith(QStringLiteral(".caf")));
        const QString exported = rig.env.root() + "/exported.caf";
        // While the disk takes its time the screen shows the copy under way, in either palette.
        slowdisk::hold();
        auto exporting = rig.vm->exportAudioTo(QStringLiteral("A"), exported);
        const bool diskAsked = QTest::qWaitFor([] { return slowdisk::waiting() > 0; }, 20000);
        const bool shown = QTest::qWaitFor([&] { return find(*view, "exportProgress")->isVisible(); }, 5000);
        grab(*view, "recording-exporting");
        QGuiApplication::setPalette(dark);
        QTest::qWait(100);
        grab(*view, "recording-exporting-dark");
        QGuiApplication::setPalette(light);
        slowdisk::release();
        QVERIFY(diskAsked);
        QVERIFY(shown);
        QVERIFY(await(std::move(exporting)));
        QCOMPARE(readFile(exported), readFile(audio));
        QTRY_VERIFY(find(*view, "exportStatus")->isVisible());
        grab(*view, "recording-exported");
        const auto [codec, seconds] = probe(exported);
        QCOMPARE(codec, QStringLiteral("opus"));
        QVERIFY2(std::abs(seconds - 2.0) < 0.1, qPrintable(QString::number(seconds)));

        // Leaving asks for nothing more: the names are in the summary asked for.
        view.reset();
        QTest::qWait(200);
        QCOMPARE(rig.processing.enqueued.size(), 1);
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    // The other states, and what the actions menu offers in them.
    // The "More actions" menu is as wide as its longest entry, and the keyboard runs it: Enter
    // on its button opens it, arrows move, Escape closes it and gives the keyboard back.
    void moreActionsMenuFitsAndRunsFromTheKeyboard()
    {
        RecordingRig rig;
        rig.add("A", State::completed, QStringLiteral("Ana: hello"), kSummary, QStringLiteral("Pricing review"));
        writeRecording(rig.env.root(), "A");
        QFile::remove(rig.env.root() + "/A.caf.tmp");
        QStringList warnings;
        auto view = show(QStringLiteral("qrc:/Velquin/Recording/SummaryView.qml"),
            { { "viewModel", QVariant::fromValue<QObject*>(rig.vm.get()) }, { "recordingID", "A" } },
            &warnings);
        QTRY_VERIFY(rig.vm->hasSummary());
        auto* button = find(*view, "moreActions");
        button->forceActiveFocus(Qt::TabFocusReason);
        pressKey(view.get(), Qt::Key_Return);
        auto* menu = view->rootObject()->findChild<QObject*>("moreMenu");
        QTRY_VERIFY(menu->property("opened").toBool());
        QStringList cut;
        QStringList entries;
        for (QQuickItem* entry : menu->findChildren<QQuickItem*>()) {
            if (!entry->inherits("QQuickMenuItem") || !entry->isVisible())
                continue;
            entries << entry->property("text").toString();
            if (entry->implicitWidth() > entry->width() + 0.5)
                cut << QString("%1 (%2 of %3)").arg(entry->property("text").toString())
                            .arg(entry->width()).arg(entry->implicitWidth());
        }
        QVERIFY2(entries.contains(QStringLiteral("Re-summarize with Instructions\u2026")), qPrintable(entries.join(", ")));
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(", ")));
        grab(*view, "recording-more-menu");

        QCOMPARE(menu->property("currentIndex").toInt(), -1);
        pressKey(view.get(), Qt::Key_Down);
        QTRY_VERIFY(menu->property("currentIndex").toInt() >= 0);
        const int first = menu->property("currentIndex").toInt();
        pressKey(view.get(), Qt::Key_Down);
        QTRY_VERIFY(menu->property("currentIndex").toInt() > first);
        pressKey(view.get(), Qt::Key_Escape);
        QTRY_VERIFY(!menu->property("visible").toBool());
        QTRY_VERIFY(button->hasActiveFocus());
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    void statesAndMenu()
    {
        RecordingRig rig;
        rig.add("proc", State::transcribing);
        rig.add("failed", State::transcriptionFailed, std::nullopt, std::nullopt, std::nullopt);
        await(rig.repository.updateState(QStringLiteral("failed"), State::transcriptionFailed,
            QStringLiteral("The transcription model is not downloaded.")));
        rig.add("live", State::recording);
        rig.tracker.setModel(
            QStringLiteral("Whisper Small"), QStringLiteral("small"), QStringLiteral("proc"));
        rig.tracker.track(QStringLiteral("proc"));
        rig.tracker.update(0.4, QStringLiteral("proc"));

        QStringList warnings;
        auto view = show(QStringLiteral("qrc:/Velquin/Recording/SummaryView.qml"),
            { { "viewModel", QVariant::fromValue<QObject*>(rig.vm.get()) }, { "recordingID", "proc" } },
            &warnings);
        QVERIFY(QTest::qWaitFor([&] { return findItem(view->rootObject(), "processingCard"); }, 3000));
        QTRY_COMPARE(find(*view, "detail")->property("text").toString(),
            QStringLiteral("Transcribing with Whisper Small."));
        QCOMPARE(find(*view, "headline")->property("text").toString(),
            QStringLiteral("Converting speech to text"));
        grab(*view, "recording-processing");

        // A rename under way is left when another recording is shown: its draft never lands there.
        view->rootObject()->setProperty("isRenaming", true);
        QVERIFY(find(*view, "renameField")->isVisible());
        rig.load("failed");
        QVERIFY(!view->rootObject()->property("isRenaming").toBool());
        QVERIFY(QTest::qWaitFor([&] { return findItem(view->rootObject(), "retryButton"); }, 3000));
        QCOMPARE(
            find(*view, "stateTitle")->property("text").toString(), QStringLiteral("Transcription Failed"));
        QVERIFY(find(*view, "retryButton")->isVisible());
        grab(*view, "recording-failed");
        find(*view, "retryButton")->forceActiveFocus();
        pressKey(view.get(), Qt::Key_Space);
        QTRY_COMPARE(rig.processing.enqueued.size(), 1);
        QCOMPARE(rig.processing.enqueued[0].request, ProcessingRequest::missing);

        // While recording: no retry and no delete.
        rig.load("live");
        auto* menu = view->rootObject()->findChild<QObject*>("moreMenu");
        QVERIFY(menu);
        auto menuItem = [&](const char* name) {
            auto* item = menu->findChild<QQuickItem*>(QLatin1String(name));
            if (!item)
                qFatal("no menu item %s", name);
            return item;
        };
        QVERIFY(QMetaObject::invokeMethod(menu, "open"));
        QTRY_VERIFY(menuItem("exportItem")->isVisible());
        QVERIFY(!menuItem("retryItem")->isVisible());
        QVERIFY(!menuItem("deleteItem")->isVisible());
        grab(*view, "recording-live-menu");
        QVERIFY(QMetaObject::invokeMethod(menu, "close"));

        // A failed action is a message; the content stays.
        QFile::remove(rig.vm->audioURL().toLocalFile());
        rig.load("failed");
        QFile::remove(rig.vm->audioURL().toLocalFile());
        rig.vm->exportAudio();
        QTRY_VERIFY(find(*view, "actionMessage")->isVisible());
        QVERIFY(find(*view, "stateTitle")->isVisible());
        grab(*view, "recording-action-failed");
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    // A name the screen could not store (a new transcript came in behind it) asks for no new
    // summary when the speakers panel closes.
    void aRefusedNameAsksForNoSummary()
    {
        RecordingRig rig;
        rig.add("R", State::completed, twoSpeakers().labeledText(), kSummary, QStringLiteral("Pricing"));
        rig.speakers.save(twoSpeakers(), QStringLiteral("R"));
        QStringList warnings;
        auto view = show(QStringLiteral("qrc:/Velquin/Recording/SummaryView.qml"),
            { { "viewModel", QVariant::fromValue<QObject*>(rig.vm.get()) }, { "recordingID", "R" } },
            &warnings);
        QVERIFY(QTest::qWaitFor([&] { return findItem(view->rootObject(), "nameButton0"); }, 3000));

        const RecordingSpeakerSet other({ { 0, QStringLiteral("A new pass heard this."), 0, 2 },
                                            { 1, QStringLiteral("And this."), 2, 3 } },
            { { 0, { 1.f, 1.f } } }, {}, QDateTime::fromSecsSinceEpoch(1'700'000'900, Qt::UTC));
        await(rig.repository.updateTranscription(QStringLiteral("R"), other.labeledText()));
        rig.speakers.save(other, QStringLiteral("R"));

        find(*view, "nameButton0")->forceActiveFocus();
        pressKey(view.get(), Qt::Key_Space);
        QTRY_VERIFY(find(*view, "nameField0")->hasActiveFocus());
        typeInto(view.get(), QStringLiteral("Dora"));
        pressKey(view.get(), Qt::Key_Return);
        QTRY_VERIFY(rig.vm->actionMessage().startsWith(QStringLiteral("Couldn't name the speaker")));
        QVERIFY(QMetaObject::invokeMethod(view->rootObject(), "closeSpeakersPanel"));
        QTest::qWait(200);
        QVERIFY(rig.processing.enqueued.isEmpty());
        QCOMPARE(rig.speakers.load(QStringLiteral("R")), std::optional<RecordingSpeakerSet>(other));
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    // A failed re-summary keeps the earlier minutes on screen, with the failure above them.
    void aFailedResummaryShowsTheEarlierMinutes()
    {
        RecordingRig rig;
        rig.add("again", State::summarizationFailed, QStringLiteral("We talked about prices."), kSummary);
        await(rig.repository.updateState(QStringLiteral("again"), State::summarizationFailed,
            QStringLiteral("Summarization failed: Network error: OpenRouter could not be reached.")));
        rig.add("blank", State::summarizationFailed, QStringLiteral("We talked."), QStringLiteral(" \n"));

        QStringList warnings;
        auto view = show(QStringLiteral("qrc:/Velquin/Recording/SummaryView.qml"),
            { { "viewModel", QVariant::fromValue<QObject*>(rig.vm.get()) }, { "recordingID", "again" } },
            &warnings);
        QVERIFY(QTest::qWaitFor([&] { return findItem(view->rootObject(), "summaryList"); }, 3000));
        QVERIFY(find(*view, "failureBanner")->isVisible());
        QCOMPARE(
            find(*view, "failureTitle")->property("text").toString(), QStringLiteral("Summarization Failed"));
        QCOMPARE(find(*view, "failureText")->property("text").toString(),
            QStringLiteral("Summarization failed: Network error: OpenRouter could not be reached."));
        QTRY_VERIFY(find(*view, "summaryList")->property("count").toInt() > 3);
        QVERIFY(find(*view, "retryButton")->isVisible());
        grab(*view, "recording-resummary-failed");

        // Minutes of only blanks are no minutes: the failure alone.
        rig.load("blank");
        QVERIFY(QTest::qWaitFor([&] { return findItem(view->rootObject(), "stateTitle"); }, 3000));
        QTRY_VERIFY(!findItem(view->rootObject(), "summaryList"));
        QVERIFY(!findItem(view->rootObject(), "failureBanner"));
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    // A summary nested thousands of levels deep (a model stuck repeating "- ") opens and reads:
    // every level is listed and the deepest text keeps half the width.
    void aDeeplyNestedSummaryOpens()
    {
        RecordingRig rig;
        rig.add("deep", State::completed, QStringLiteral("words"),
            QStringLiteral("# Stuck\n\n") + QStringLiteral("- ").repeated(3'000) + QStringLiteral("the end"),
            QStringLiteral("Stuck"));
        QStringList warnings;
        auto view = show(QStringLiteral("qrc:/Velquin/Recording/SummaryView.qml"),
            { { "viewModel", QVariant::fromValue<QObject*>(rig.vm.get()) }, { "recordingID", "deep" } },
            &warnings);
        QVERIFY(QTest::qWaitFor([&] { return findItem(view->rootObject(), "summaryList"); }, 3000));
        auto* list = find(*view, "summaryList");
        QTRY_COMPARE_WITH_TIMEOUT(list->property("count").toInt(), 3'001, 20'000);
        QVERIFY(QMetaObject::invokeMethod(list, "positionViewAtEnd"));
        QQuickItem* last = nullptr;
        QTRY_VERIFY(
            QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, last), Q_ARG(int, 3'000))
            && last);
        QCOMPARE(last->property("indent").toReal(), last->property("availableWidth").toReal() / 2);
        grab(*view, "recording-deep-summary");
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    // A recording without speaker turns: the date line and the player say the same length (65.6
    // seconds read 1:05 in both places, never 1:05 beside 1:06), and its transcript can be searched.
    void plainRecordingLengthAndSearch()
    {
        RecordingRig rig;
        rig.add("D", State::completed, QStringLiteral("Budget first.\nThen <the> BUDGET again."),
            QStringLiteral("# D"));
        writeRecording(rig.env.root(), "D", 65.6);
        const QDateTime start = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
        await(rig.repository.updateEndDate(QStringLiteral("D"), start.addMSecs(65'600)));

        QStringList warnings;
        auto view = show(QStringLiteral("qrc:/Velquin/Recording/SummaryView.qml"),
            { { "viewModel", QVariant::fromValue<QObject*>(rig.vm.get()) }, { "recordingID", "D" } },
            &warnings);
        QVERIFY(QTest::qWaitFor([&] { return findItem(view->rootObject(), "timeLabel"); }, 3000));
        QTRY_VERIFY(find(*view, "timeLabel")->property("text").toString() != QStringLiteral("0:00 / 0:00"));
        QCOMPARE(find(*view, "durationText")->property("text").toString(), QStringLiteral("\u2022 1:05"));
        QCOMPARE(find(*view, "timeLabel")->property("text").toString(), QStringLiteral("0:00 / 1:05"));
        grab(*view, "recording-durations");

        // The search is there with a transcript of no turns; the matches are marked in place.
        find(*view, "transcriptTab")->forceActiveFocus();
        pressKey(view.get(), Qt::Key_Space);
        QVERIFY(QTest::qWaitFor([&] { return findItem(view->rootObject(), "plainTranscript"); }, 3000));
        auto* search = find(*view, "transcriptSearch");
        QVERIFY(search->isVisible());
        search->forceActiveFocus();
        typeInto(view.get(), QStringLiteral("budget"));
        QTRY_COMPARE(find(*view, "resultCount")->property("text").toString(), QStringLiteral("2 results"));
        const QString marked = find(*view, "plainTranscript")->property("text").toString();
        QVERIFY2(marked.contains(QStringLiteral(">BUDGET</span>"))
                && marked.contains(QStringLiteral("&lt;the&gt;")),
            qPrintable(marked));
        grab(*view, "recording-plain-search");
        const QPalette light = QGuiApplication::palette();
        QGuiApplication::setPalette(darkPalette());
        const QImage dark = grab(*view, "recording-plain-search-dark");
        QGuiApplication::setPalette(light);
        QVERIFY(qGray(dark.pixel(dark.width() - 5, dark.height() / 2)) < 80);
        pressKey(view.get(), Qt::Key_Escape); // clears the search: the text as it is
        QTRY_COMPARE(find(*view, "plainTranscript")->property("text").toString(),
            QStringLiteral("Budget first.\nThen <the> BUDGET again."));
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    // Playback of a recording through the sound server: the sink hears it; seeking lands on the
    // sample asked for.
    void playbackThroughTheSoundServer()
    {
        TestEnvironment env;
        const QString file = writeRecording(env.root(), "P", 3);

        // Seeking in the file itself, sample-exact against a straight read.
        CafAudioReader whole(file);
        const std::vector<float> all = whole.readAll();
        for (const std::int64_t at :
            { std::int64_t(0), std::int64_t(1), std::int64_t(16000 + 7), std::int64_t(all.size() - 5) }) {
            CafAudioReader reader(file);
            reader.seek(at);
            std::vector<float> part(64);
            const std::int64_t n = reader.read(part.data(), 64);
            QCOMPARE(n, std::min<std::int64_t>(64, std::int64_t(all.size()) - at));
            for (std::int64_t i = 0; i < n; ++i)
                QVERIFY2(std::abs(part[size_t(i)] - all[size_t(at + i)]) < 2e-3,
                    qPrintable(QStringLiteral("frame %1: %2 vs %3")
                                   .arg(at + i)
                                   .arg(part[size_t(i)])
                                   .arg(all[size_t(at + i)])));
        }

        std::shared_ptr<SoundServerConnection> server;
        try {
            server = SoundServerConnection::connect(QStringLiteral("TestRecordingScreen"));
        } catch (const std::exception& error) {
            QFAIL(qPrintable(QStringLiteral("this test needs the test sound server: ") + describe(error)));
        }
        const SoundServerInfo info = server->serverInfo();
        const std::optional<SoundDevice> sink = server->sink(info.defaultSinkName);
        QVERIFY(sink);
        std::atomic<double> heard { 0 };
        auto monitor = server->openRecordStream({ sink->monitorSourceName },
            [&](const float* data, std::size_t frames) {
                if (!data)
                    return;
                double sum = 0;
                for (std::size_t i = 0; i < frames * std::size_t(sink->channels); ++i)
                    sum += double(data[i]) * data[i];
                heard = heard + sum;
            },
            {});

        AudioPlaybackController::Dependencies deps;
        deps.connection = [server] { return server; };
        deps.device = info.defaultSinkName;
        AudioPlaybackController player(deps);
        player.load(QUrl::fromLocalFile(file));
        QVERIFY(!player.hasError());
        QCOMPARE(player.duration(), double(all.size()) / 16000.0);
        player.playFrom(1.0);
        QVERIFY(player.isPlaying());
        QVERIFY2(player.playbackError().isEmpty(), qPrintable(player.playbackError()));
        // A null sink takes its first data a while after a stream starts.
        QTRY_VERIFY_WITH_TIMEOUT(player.currentTime() > 1.2, 8000);
        QTRY_VERIFY_WITH_TIMEOUT(heard.load() > 1.0, 8000);
        QTRY_VERIFY_WITH_TIMEOUT(!player.isPlaying(), 10000); // plays to the end and stops
        QCOMPARE(player.currentTime(), player.duration());

        // After the end, play starts again from the beginning; a file that is not audio is an error
        // that clears when a good file is given.
        player.togglePlayPause();
        QVERIFY(player.isPlaying());
        QVERIFY(player.currentTime() < 0.5);
        player.stop();
        writeFile(env.root() + "/bad.caf", "not audio at all");
        player.load(QUrl::fromLocalFile(env.root() + "/bad.caf"));
        QVERIFY(player.hasError());
        QCOMPARE(player.duration(), 0.0);
        writeRecording(env.root(), "bad"); // the same name, now a recording
        player.load(QUrl::fromLocalFile(env.root() + "/bad.caf"));
        QVERIFY(!player.hasError());
        QVERIFY(player.duration() > 1.9);

        // Skipping never starts playback; skipping back before 0 lands on 0.
        player.setPosition(10);
        QCOMPARE(player.currentTime(), player.duration());
        player.skip(-100);
        QCOMPARE(player.currentTime(), 0.0);
        QVERIFY(!player.isPlaying());

        // A speaker's sample plays at least a second and stops by itself.
        SpeakerSamplePlayer samples(deps);
        samples.play(3, QUrl::fromLocalFile(file), 0.5, 0.6);
        QCOMPARE(samples.playingClusterID(), 3);
        QTRY_COMPARE_WITH_TIMEOUT(samples.playingClusterID(), -1, 8000);
        samples.play(3, QUrl::fromLocalFile(file), 5.0, 6.0); // beyond the end: nothing
        QCOMPARE(samples.playingClusterID(), -1);
    }
};

QTEST_MAIN(TestRecordingScreen)
#include "TestRecordingScreen.moc"
