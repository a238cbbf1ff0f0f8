// A recording's screen over a three-hour meeting (180 KB transcript in 2,000 speaker turns, a long
// Markdown summary): the time to first content (the view model's load: row, speakers, Markdown,
// search copies of the turns) and to the whole screen's first frame; one scroll step of the
// transcript for three hours against three minutes (the turns list builds only the rows in view);
// and transcript search as the user types, per keystroke (filter plus the marked rows in view).
//
//   QT_QPA_PLATFORM=offscreen ./bench_RecordingScreen

#include "Platform/Async.h"
#include "Processing/TranscriptionProgressTracker.h"
#include "Store/CoreDataManager.h"
#include "Store/RecordingRepository.h"
#include "Transcription/RecordingSpeakerStore.h"
#include "Transcription/VoicePrintStore.h"
#include "UI/Recording/RecordingQml.h"
#include "UI/Recording/SummaryViewModel.h"
#include "UI/Recording/TranscriptTurnsModel.h"

#include "../tests/UI/PanelFakes.h"
#include "support/BenchRecordings.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>

#include <benchmark/benchmark.h>

using namespace velquin;

namespace {

struct Fixture
{
    QTemporaryDir dir;
    std::unique_ptr<CoreDataManager> store;
    std::unique_ptr<RecordingRepository> repository;
    std::unique_ptr<RecordingSpeakerStore> speakers;
    std::unique_ptr<VoicePrintStore> voices;
    test::FakeProcessingCoordinator processing;
    TranscriptionProgressTracker tracker;
    std::unique_ptr<SummaryViewModel> vm;
};
Fixture* g = nullptr;

// A recording of `minutes` with a turn every 5.4 s (2,000 turns in three hours, ~90 bytes each).
void addRecording(const QString& id, int minutes, QRandomGenerator& random)
{
    const RecordingSpeakerSet set = bench::speakerSet(minutes, random);
    g->speakers->save(set, id);
    const QDateTime start = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    const QString file = g->dir.filePath(id + QStringLiteral(".caf"));
    async::waitFor(
        g->repository->createRecording(id, start, QUrl::fromLocalFile(file), std::nullopt, false, id));
    async::waitFor(g->repository->updateEndDate(id, start.addSecs(minutes * 60)));
    async::waitFor(g->repository->updateTranscription(id, set.labeledText()));
    async::waitFor(g->repository->updateSummary(id, bench::longSummary(random)));
    async::waitFor(g->repository->updateState(id, RecordingProcessingState::completed));
}

void setUp()
{
    g = new Fixture;
    qputenv("XDG_DATA_HOME", g->dir.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", g->dir.filePath(QStringLiteral("config")).toUtf8());
    g->store = std::make_unique<CoreDataManager>(QStringLiteral("VelquinDataModel"), false);
    g->repository = std::make_unique<RecordingRepository>(*g->store);
    g->speakers = std::make_unique<RecordingSpeakerStore>(g->dir.filePath(QStringLiteral("speakers")));
    g->voices = std::make_unique<VoicePrintStore>(g->dir.filePath(QStringLiteral("voiceprints.json")));
    QRandomGenerator random(7);
    addRecording(QStringLiteral("three-hours"), 180, random);
    addRecording(QStringLiteral("three-hours-b"), 180, random);
    addRecording(QStringLiteral("three-minutes"), 3, random);
    SummaryViewModel::Dependencies d;
    d.recordingRepository = g->repository.get();
    d.processingCoordinator = &g->processing;
    d.transcriptionProgressTracker = &g->tracker;
    d.speakerStore = g->speakers.get();
    d.voicePrintStore = g->voices.get();
    g->vm = std::make_unique<SummaryViewModel>(d);
    registerRecordingQmlTypes();
}

std::unique_ptr<QQuickView> showScreen(const QString& id, const QString& tab)
{
    auto view = std::make_unique<QQuickView>();
    view->setInitialProperties({ { QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(g->vm.get()) },
        { QStringLiteral("recordingID"), id }, { QStringLiteral("activeTab"), tab } });
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->resize(560, 540);
    QSignalSpy swapped(view.get(), &QQuickWindow::frameSwapped);
    view->setSource(QUrl(QStringLiteral("qrc:/Velquin/Recording/SummaryView.qml")));
    view->show();
    // The first frame that shows the recording with its summary (parsed on a worker thread).
    while (!(g->vm->recordingID() == id && !g->vm->isLoadingRecording() && !g->vm->summaryBlocks().isEmpty()))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    swapped.clear();
    view->update();
    swapped.wait(5000);
    return view;
}

QQuickItem* findItem(QQuickItem* root, const QString& name)
{
    if (!root)
        return nullptr;
    if (root->objectName() == name)
        return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, name))
            return found;
    return nullptr;
}

void BM_FirstContent(benchmark::State& state)
{
    bool flip = false;
    for (auto _ : state) {
        const QString id = flip ? QStringLiteral("three-hours") : QStringLiteral("three-hours-b");
        flip = !flip;
        async::waitFor(g->vm->loadTask(id));
        // The summary's blocks follow from a worker thread.
        while (g->vm->summaryBlocks().isEmpty())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        benchmark::DoNotOptimize(g->vm->summaryBlocks().size());
    }
    state.counters["turns"] = g->vm->turnCount();
    state.counters["transcript_KB"] = double(g->vm->transcriptText().toUtf8().size()) / 1024.0;
    state.counters["summary_blocks"] = double(g->vm->summaryBlocks().size());
}

void BM_WholeScreen(benchmark::State& state)
{
    bool flip = false;
    for (auto _ : state) {
        const QString id = flip ? QStringLiteral("three-hours") : QStringLiteral("three-hours-b");
        flip = !flip;
        auto view = showScreen(id, QStringLiteral("summary"));
        state.PauseTiming();
        view.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}

void scroll(benchmark::State& state, const QString& id)
{
    auto view = showScreen(id, QStringLiteral("transcript"));
    QQuickItem* list = findItem(view->rootObject(), QStringLiteral("turnsList"));
    if (!list) {
        state.SkipWithError("no turns list");
        return;
    }
    QSignalSpy swapped(view.get(), &QQuickWindow::frameSwapped);
    double y = 0;
    const double end = list->property("contentHeight").toDouble() - list->height();
    for (auto _ : state) {
        y = y + 240 > end ? 0 : y + 240;
        list->setProperty("contentY", y);
        swapped.clear();
        view->update();
        swapped.wait(2000);
    }
    state.counters["turns"] = list->property("count").toInt();
}

void BM_ScrollTranscriptThreeHours(benchmark::State& state)
{
    scroll(state, QStringLiteral("three-hours"));
}

void BM_ScrollTranscriptThreeMinutes(benchmark::State& state)
{
    scroll(state, QStringLiteral("three-minutes"));
}

void BM_SearchKeystroke(benchmark::State& state)
{
    async::waitFor(g->vm->loadTask(QStringLiteral("three-hours")));
    TranscriptTurnsModel* turns = g->vm->turns();
    const QString query = QStringLiteral("pricing decision");
    qsizetype at = 0;
    for (auto _ : state) {
        at = at % query.size() + 1;
        turns->setQuery(query.left(at));
        // The rows a panel shows, with their marks.
        for (int row = 0; row < std::min(turns->rowCount(), 12); ++row)
            benchmark::DoNotOptimize(turns->data(turns->index(row), TranscriptTurnsModel::HtmlRole));
    }
    turns->setQuery(QString());
}

} // namespace

BENCHMARK(BM_FirstContent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeScreen)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ScrollTranscriptThreeHours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollTranscriptThreeMinutes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchKeystroke)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    setUp();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g->vm.reset();
    async::backgroundPool().waitForDone();
    QThreadPool::globalInstance()->waitForDone();
    delete g;
    return 0;
}
