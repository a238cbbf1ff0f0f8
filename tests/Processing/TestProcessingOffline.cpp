// A stopped recording goes through the queue to a stored transcript, summary and title with no
// network at all: the real store on disk, a spoken recording, the on-device Whisper recogniser and
// the on-device summary model, both tiny models of the real file layouts with random weights (the
// words mean nothing; every step that makes them is real). The cloud summary provider is there
// but points at a port nobody listens on, and the model hub at an address that does not resolve.

#include "LLM/InferenceLLMRuntime.h"
#include "LLM/LLMService.h"
#include "LLM/MLXLLMEngine.h"
#include "LLM/MLXProvider.h"
#include "LLM/OpenRouterProvider.h"
#include "LLM/SummarizationService.h"
#include "LLM/SummaryReaders.h"
#include "ModelHub/ModelHubClient.h"
#include "Platform/Defaults.h"
#include "Platform/Paths.h"
#include "Processing/ProcessingCoordinator.h"
#include "Store/CoreDataManager.h"
#include "Store/LLMModelRepository.h"
#include "Store/RecordingRepository.h"
#include "Store/UserPreferencesRepository.h"
#include "Store/WhisperModelRepository.h"
#include "Transcription/AsyncLock.h"
#include "Transcription/RecordingSpeakerStore.h"
#include "Transcription/TranscriptionService.h"

#include "../Transcription/TranscriptionTestSupport.h"
#include "OnDeviceFixtures.h"
#include "ProcessingFakes.h"
#include "TestEnvironment.h"

#include <QFile>
#include <QtTest>

#include <cstring>

using namespace velquin;
using namespace velquin::test;
using namespace std::chrono_literals;
using S = RecordingProcessingState;

namespace {

constexpr quint64 GiB = 1024ull * 1024 * 1024;
const QString kQwen = QStringLiteral("lmstudio-community/Qwen3-8B-MLX-4bit");
const QString kRecordingID = QStringLiteral("rec-offline");
const QString kWhisperFixtures = QStringLiteral(VELQUIN_WHISPER_FIXTURES);
const QString kInferenceFixtures = QStringLiteral(VELQUIN_INFERENCE_FIXTURES);

// The spoken clip of the Whisper fixtures (espeak-ng through sox, 16 kHz) with a second of
// silence on either side.
std::vector<float> spokenRecording()
{
    QFile file(kWhisperFixtures + QStringLiteral("/clip.f32"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    std::vector<float> audio(16000, 0.0f);
    const size_t spoken = size_t(bytes.size()) / sizeof(float);
    audio.resize(audio.size() + spoken);
    std::memcpy(audio.data() + 16000, bytes.constData(), spoken * sizeof(float));
    audio.resize(audio.size() + 16000, 0.0f);
    return audio;
}

// Everything the application builds for processing on this computer, over the store in the data
// folder.
struct OfflineStack
{
    Defaults defaults { paths::configDirectory() + QStringLiteral("/defaults.json") };
    CoreDataManager store { QStringLiteral("VelquinDataModel"), false };
    RecordingRepository recordings { store };
    UserPreferencesRepository preferences { store };
    LLMModelRepository models { store };
    WhisperModelRepository whisperModels { store };
    WhisperFixtureBackend whisper { kWhisperFixtures + QStringLiteral("/whisper-tiny") };
    AsyncLock lock;
    std::unique_ptr<TranscriptionService> transcription;
    ModelHubClient hub { hubConfiguration() };
    std::shared_ptr<InferenceLLMRuntime> runtime = std::make_shared<InferenceLLMRuntime>();
    MLXLLMEngine mlx { runtime, &hub, defaults, [] { return 32 * GiB; } };
    std::unique_ptr<LLMService> llm;
    std::unique_ptr<SummarizationService> summarizer;
    RecordingSpeakerStore speakers;
    std::unique_ptr<ProcessingCoordinator> coordinator;
    DelegateRecorder delegate;

    static ModelHubClient::Configuration hubConfiguration()
    {
        ModelHubClient::Configuration configuration;
        configuration.endpoint = QStringLiteral("https://hub.invalid"); // nothing is fetched
        configuration.cacheDirectory = paths::configDirectory() + QStringLiteral("/models");
        return configuration;
    }

    OfflineStack()
    {
        TranscriptionService::Dependencies deps;
        deps.engines = [] { return QList<TranscriptionEngine*> {}; };
        deps.retiredModels = {};
        deps.whisper = &whisper;
        deps.defaults = &defaults;
        deps.lock = &lock;
        transcription = std::make_unique<TranscriptionService>(whisperModels, deps);

        std::vector<std::unique_ptr<LLMProviderType>> providers;
        providers.push_back(std::make_unique<MLXProvider>(mlx));
        providers.push_back(std::make_unique<OpenRouterProvider>(std::nullopt, nullptr,
            OpenRouterProvider::Configuration { QStringLiteral("http://127.0.0.1:9/api/v1"), { 2s, 5s }, 3600 }));
        llm = std::make_unique<LLMService>(models, preferences, std::move(providers), LLMService::Timing { 50ms, 1h });
        summarizer = std::make_unique<SummarizationService>(*llm);

        coordinator = startCoordinator(recordings, *summarizer, *transcription, preferences, speakers, defaults,
            [this] { mlx.clearCache(); }, delegate);
    }

    // The user's choices in the settings: the downloaded Whisper model, on-device summaries with
    // the downloaded language model (greedy, so the run is the same every time) and a short
    // prompt of their own, which keeps the prompt quick to read.
    void chooseOnDeviceModels()
    {
        await(whisperModels.markDownloaded(QStringLiteral("tiny")));
        await(whisperModels.selectModel(QStringLiteral("tiny")));
        await(preferences.updateSummaryPromptTemplate(QStringLiteral("Write the minutes.")));
        await(llm->setProvider(LLMProvider::mlx));
        QTRY_VERIFY_WITH_TIMEOUT(llm->provider(QStringLiteral("MLX"))->isAvailable(), 10000);
        await(llm->refreshModels());
        const QList<LLMModelInfo> offered = await(llm->availableModels());
        QCOMPARE(offered.size(), 1);
        LLMModelInfo row = offered[0];
        row.temperature = 0;
        await(models.saveModels({ row }));
        await(llm->selectModel(kQwen));
        QVERIFY(await(llm->isReadyToSummarize()));
    }
    // The language model installed where the engine looks for it, then chosen as above.
    bool installAndChooseModels()
    {
        if (!installQwenFixture(kInferenceFixtures, mlx.files().localFolder(kQwen)))
            return false;
        chooseOnDeviceModels();
        return !QTest::currentTestFailed();
    }
    // The recording as the recorder leaves it when it stops.
    void addStoppedRecording(const QString& audio, int seconds)
    {
        const QDateTime start = QDateTime::currentDateTime().addSecs(-seconds);
        await(recordings.createRecording(kRecordingID, start, QUrl::fromLocalFile(audio), std::nullopt, true, std::nullopt));
        await(recordings.updateEndDate(kRecordingID, start.addSecs(seconds)));
        await(recordings.updateState(kRecordingID, S::recorded));
    }
    void process(ProcessingRequest request)
    {
        await(coordinator->enqueue(request, kRecordingID));
        await(coordinator->waitUntilIdle());
    }
    RecordingInfo row() { return *await(recordings.fetchRecording(kRecordingID)); }
};

bool fixturesPresent()
{
    return requireFixtures(kWhisperFixtures + QStringLiteral("/whisper-tiny"), whisperFixtureFiles(), "GenerateWhisperFixtures")
        && requireFixtures(kWhisperFixtures, { QStringLiteral("clip.f32") }, "GenerateWhisperFixtures");
}

// Writes the spoken recording where the recorder keeps its files; gives its path and seconds.
std::pair<QString, int> writeRecording(const TestEnvironment& env)
{
    const QString audio = env.dataHome() + QStringLiteral("/Velquin/Recordings/") + kRecordingID + QStringLiteral("_1.wav");
    const std::vector<float> samples = spokenRecording();
    writeWav(audio, samples);
    return { audio, int(samples.size() / 16000) };
}

} // namespace

class TestProcessingOffline : public QObject
{
    Q_OBJECT

private slots:
    void stoppedRecordingBecomesMinutesOnThisComputer()
    {
        if (!fixturesPresent())
            return;
        TestEnvironment env;
        const auto [audio, seconds] = writeRecording(env);
        OfflineStack stack;
        if (!stack.installAndChooseModels())
            return;

        stack.addStoppedRecording(audio, seconds);
        stack.process(ProcessingRequest::missing);

        const RecordingInfo row = stack.row();
        QVERIFY2(row.state == S::completed, qPrintable(row.errorMessage.value_or(QStringLiteral("<no error>"))));
        QVERIFY(!row.errorMessage);
        QCOMPARE(stack.whisper.fetched, QStringList { QStringLiteral("tiny") });
        // Whatever the random models say, something came out of every step and was stored.
        QVERIFY(row.transcriptionText && !row.transcriptionText->trimmed().isEmpty());
        QVERIFY(row.summaryText && !row.summaryText->trimmed().isEmpty());
        // The title is the summary's heading when it has one; the recording keeps no other.
        QCOMPARE(row.applicationName, parseSummaryTitle(*row.summaryText));
        QVERIFY(QFile::exists(audio));
        QTRY_VERIFY(stack.delegate.events.contains(QStringLiteral("done ") + kRecordingID));
        QCOMPARE(stack.delegate.results.size(), 1);

        // The row read back from disk by a fresh store is the same.
        CoreDataManager reopened(QStringLiteral("VelquinDataModel"), false);
        RecordingRepository again(reopened);
        const RecordingInfo stored = *await(again.fetchRecording(kRecordingID));
        QCOMPARE(stored.transcriptionText, row.transcriptionText);
        QCOMPARE(stored.summaryText, row.summaryText);
        QCOMPARE(stored.state, S::completed);
    }

    void aSummaryModelGoneFromDiskFailsAndKeepsTheTranscript()
    {
        // The chosen language model's weights are no longer on this computer and there is no
        // network to fetch them: the summary fails with a reason, the transcript and the audio
        // stay, and once the model is back a retry summarises without transcribing again.
        if (!fixturesPresent())
            return;
        TestEnvironment env;
        const auto [audio, seconds] = writeRecording(env);
        OfflineStack stack;
        if (!stack.installAndChooseModels())
            return;
        const QString folder = stack.mlx.files().localFolder(kQwen);
        QVERIFY(QFile::remove(folder + QStringLiteral("/model.safetensors")));

        stack.addStoppedRecording(audio, seconds);
        stack.process(ProcessingRequest::missing);
        RecordingInfo row = stack.row();
        QCOMPARE(row.state, S::summarizationFailed);
        QVERIFY2(row.errorMessage && !row.errorMessage->trimmed().isEmpty(), "the failure has no reason");
        QVERIFY(row.transcriptionText && !row.transcriptionText->trimmed().isEmpty());
        QVERIFY(!row.summaryText);
        QVERIFY(QFile::exists(audio));
        const QString transcript = *row.transcriptionText;

        QVERIFY(QFile::remove(folder + QStringLiteral("/config.json")));
        if (!installQwenFixture(kInferenceFixtures, folder))
            return;
        // The model is offered again once the provider next looks at what is on disk.
        QTRY_VERIFY_WITH_TIMEOUT(await(stack.llm->isReadyToSummarize()), 10000);
        stack.whisper.fetched.clear();
        stack.process(ProcessingRequest::summary);
        row = stack.row();
        QVERIFY2(row.state == S::completed, qPrintable(row.errorMessage.value_or(QStringLiteral("<no error>"))));
        QCOMPARE(row.transcriptionText, std::optional<QString>(transcript));
        QVERIFY(stack.whisper.fetched.isEmpty()); // not transcribed again
        QVERIFY(row.summaryText && !row.summaryText->trimmed().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestProcessingOffline)
#include "TestProcessingOffline.moc"
