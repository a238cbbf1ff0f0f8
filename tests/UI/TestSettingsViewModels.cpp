// The settings view models over the real store, the real hub client against a loopback peer and a
// loopback cloud provider; the secret store and the preferences row are fakes that can fail.

#include "../Transcription/CloudTestPeer.h"
#include "SettingsRig.h"
#include "SlowDisk.h"

#include "Detection/MeetingDetectionService.h"
#include "LLM/SummarizationService.h"
#include "PanelFakes.h"
#include "Platform/NotificationHub.h"
#include "Store/KeychainAPIValidator.h"
#include "Transcription/OnDeviceEngines.h"
#include "Transcription/OnDeviceSpeech.h"
#include "UI/Common/LaunchAtLogin.h"
#include "UI/Common/WarningManager.h"
#include "UI/Panel/VelquinViewModel.h"
#include "UI/Settings/GeneralSettingsViewModel.h"
#include "UI/Settings/MeetingDetectionSettingsViewModel.h"

#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <thread>
#include <QFile>

using namespace velquin;
using namespace velquin::test;

namespace {

// The part before the colon matches the provider name "openai" used below for keys and address
// overrides; the part after it is the id the loopback provider gives back in its answer to the key
// check.
const QString kOpenAIModel = QStringLiteral("openai:gpt-4o-transcribe-diarize");
const QString kDefault = WhisperModelsViewModel::kDefaultWhisperModel;

// The language-model service as the General tab sees it: models by provider, selection stored in
// the preferences row.
class ScriptedLLMService : public LLMServiceType
{
public:
    // Keeps a reference, not a copy, so the preferences object has to outlive the service. The
    // tests declare the preferences first for that reason.
    explicit ScriptedLLMService(FakeUserPreferencesRepository& preferences)
        : m_preferences(preferences)
    {
    }
    bool isProviderAvailable() const override { return true; }
    QList<LLMProviderType*> availableProviders() const override { return {}; }
    LLMProviderType* currentProvider() const override { return nullptr; }
    void setCurrentProvider(LLMProviderType*) override { }
    LLMProviderType* provider(const QString&) const override { return nullptr; }
    QCoro::Task<void> refreshModels() override { co_return; }
    // Reads the stored provider anew on each call, so a switch through setProvider changes the
    // list with no refresh. With "gemma" under "mlx" and "openai/gpt-4o" under "openrouter", a
    // stored openRouter gives just the second.
    QCoro::Task<QList<LLMModelInfo>> availableModels() override
    {
        const QString wanted = rawValue(m_preferences.preferences.selectedProvider);
        QList<LLMModelInfo> list;
        for (const LLMModelInfo& m : models)
            if (m.provider == wanted)
                list << m;
        co_return list;
    }
    // Looks through the models of every provider, not just the chosen one: after a switch the old
    // model is still returned until another is selected. No stored id, or one that matches no
    // model, gives nullopt.
    QCoro::Task<std::optional<LLMModelInfo>> selectedModel() override
    {
        for (const LLMModelInfo& m : models)
            if (m.id == m_preferences.preferences.selectedLLMModelID)
                co_return m;
        co_return std::nullopt;
    }
    // The id is checked before the write, so an unknown one throws and leaves the stored selection
    // as it was. The exception reaches the caller when it awaits the task.
    QCoro::Task<void> selectModel(QString id) override
    {
        if (std::none_of(models.begin(), models.end(), [&](const LLMModelInfo& m) { return m.id == id; }))
            throw LLMError::modelNotFound(id);
        auto storing = m_preferences.updateSelectedLLMModelID(id);
        co_await std::move(storing);
    }
    QCoro::Task<bool> isReadyToSummarize() override { co_return true; }
    QCoro::Task<void> setProvider(LLMProvider provider) override
    {
        auto storing = m_preferences.updateSelectedProvider(provider);
        co_await std::move(storing);
    }
    QCoro::Task<QString> generateSummary(QString, std::optional<QString>, std::optional<LLMOptions>) override
    {
        co_return QString();
    }

    // Filled by the test before the view model is built. The order counts: with nothing stored,
    // the first model of the current provider becomes the selection.
    QList<LLMModelInfo> models;

private:
    // Shared with the test and the view model, so what the service stores can be checked directly
    // on the preferences object.
    FakeUserPreferencesRepository& m_preferences;
};

// Preferences whose prompt writes wait for the test, one at a time, recording what they stored.
class SlowPromptPreferences : public FakeUserPreferencesRepository
{
public:
    // A write counts as in flight from the call until hold is dropped, and the text is stored
    // after that wait. The recorded order is therefore the order in which writes finish, and two
    // overlapping writes would raise maxInFlight to 2.
    QCoro::Task<void> updateSummaryPromptTemplate(std::optional<QString> text) override
    {
        ++inFlight;
        maxInFlight = std::max(maxInFlight, inFlight);
        // hold is read again after each 5 ms nap, and the event loop runs in between. With hold
        // off the body goes straight through without suspending.
        while (hold) {
            auto nap = QCoro::sleepFor(std::chrono::milliseconds(5));
            co_await std::move(nap);
        }
        --inFlight;
        // A missing text is logged as a visible marker, which keeps it apart from an empty string
        // in the list.
        written << text.value_or(QStringLiteral("<none>"));
        preferences.summaryPromptTemplate = text;
    }
    bool hold = false;
    int inFlight = 0;
    int maxInFlight = 0;
    QStringList written;
};

} // namespace

// Each test builds its own SettingsRig, with fakes to be set up before the view model that reads
// them. Actions run asynchronously: runAction starts or unblocks one and waits for the named
// action to end, while QTRY checks poll for effects that come without such an end. State outside
// the rig, such as the provider address override and the held disk, has to be put back by the test
// that changed it.
class TestSettingsViewModels : public QObject
{
    Q_OBJECT

private slots:
    // MARK: transcription models

    // A secret store that cannot be asked (locked at login) keeps the cloud models; only a
    // definite "no key" removes their records.
    void startupKeepsCloudModelsUnlessTheKeyIsSurelyGone_data()
    {
        QTest::addColumn<bool>("locked");
        QTest::addColumn<bool>("keyStored");
        QTest::addColumn<bool>("kept");
        // No key is stored in this row either, yet the model stays: what decides is that the store
        // gave no answer, not what it holds.
        QTest::newRow("locked secret store") << true << false << true;
        QTest::newRow("key stored") << false << true << true;
        // The one row where the store can be asked and answers that there is no key, and so the
        // one where the record goes.
        QTest::newRow("no key") << false << false << false;
    }
    void startupKeepsCloudModelsUnlessTheKeyIsSurelyGone()
    {
        QFETCH(bool, locked);
        QFETCH(bool, keyStored);
        QFETCH(bool, kept);
        SettingsRig rig;
        // The second argument makes this record the selected one, so a kept cloud model also has
        // to keep its selection.
        rig.record(kOpenAIModel, true);
        rig.record(QStringLiteral("tiny"));
        if (keyStored)
            rig.keychain.items.insert(RemoteTranscriptionProvider::openAI().keychainAccount(), "sk-test");
        rig.keychain.locked = locked;
        // Records and secret store must be ready before this call. The checks below follow without
        // waiting, so the clean-up has to be done by the time the view model is returned.
        auto vm = rig.whisperModels();
        QCOMPARE(rig.recordNames().contains(kOpenAIModel), kept);
        QCOMPARE(vm->downloadedModels().contains(kOpenAIModel), kept);
        // A provider whose key cannot be looked up counts as having one, so in the locked row
        // "openai" is listed although nothing was found.
        QCOMPARE(vm->providersWithKey().contains(QStringLiteral("openai")), kept);
        // Without the cloud model the local one is chosen automatically.
        QCOMPARE(vm->selectedModel().value_or(QString()), kept ? kOpenAIModel : QStringLiteral("tiny"));
    }

    void listsAndAutomaticSelection()
    {
        SettingsRig rig;
        // "tiny" is recorded first and "base" third, so the pick of "base" below shows that sorted
        // names decide, not the order of the records. The parakeet model belongs to the catalogue
        // and must stay out of the older list.
        for (const char* name :
            { "tiny", "medium", "base", "openai_whisper-large-v3_turbo", "parakeet-tdt-0.6b-v3" })
            rig.record(QString::fromLatin1(name));
        auto vm = rig.whisperModels();
        // Every downloaded model outside the catalogue is listed, other names of the turbo model too.
        QCOMPARE(vm->olderDownloadedModels(),
            QStringList({ "base", "medium", "openai_whisper-large-v3_turbo", "tiny" }));
        QCOMPARE(vm->selectedModel(), std::optional<QString>("base")); // ascending order
        QCOMPARE(vm->recommendedModels().first(), kDefault);
        // Cloud models have a list of their own and must not turn up among the recommended ones,
        // which are for download.
        QVERIFY(!vm->recommendedModels().contains(kOpenAIModel));
        QCOMPARE(vm->remoteModels().size(), 3);
        QCOMPARE(vm->modelInfo("large-v2")->displayName, QStringLiteral("Large Model"));
        QCOMPARE(vm->modelInfo("large-v3-turbo")->displayName, QStringLiteral("Large v3 Turbo"));
        // A name without an entry gives no info at all instead of a made-up one, so callers have
        // to test the result before they dereference it.
        QVERIFY(!vm->modelInfo("openai_whisper-large-v3"));

        // The default model wins over the sorted choice whenever it is on disk, even though "tiny"
        // was recorded first here.
        SettingsRig withDefault;
        withDefault.record("tiny");
        withDefault.record(kDefault);
        QCOMPARE(withDefault.whisperModels()->selectedModel(), std::optional<QString>(kDefault));
    }

    void whisperDownloadReportsProgressAndSelectsOnlyWhenStored()
    {
        SettingsRig rig;
        // Holds the fake download half way, which gives the test time to look at a running one.
        rig.whisper.released = false;
        // Marking the model as downloaded and storing it as the selection are two separate writes.
        // Only the second fails here, so the model ends up downloaded but not selected.
        rig.records.failSelect = true;
        auto vm = rig.whisperModels();
        vm->download(QStringLiteral("tiny"));
        // Checked without returning to the event loop: the model has to show as downloading as
        // soon as download() returns, or a second click could start it again.
        QVERIFY(vm->downloadingModels().contains("tiny"));
        QTRY_COMPARE(vm->downloadProgress().value("tiny"), 0.5);
        QVERIFY(vm->canCancelDownload("tiny"));
        // The download already runs; the closure just releases it. Releasing inside runAction
        // makes sure that the wait is in place before the end can be reported.
        QVERIFY(runAction(*vm, "download", [&] { rig.whisper.released = true; }));
        QVERIFY(vm->downloadedModels().contains("tiny"));
        QCOMPARE(vm->downloadProgress().value("tiny"), 1.0);
        // The hub told no size: none is stored (not 0 MB).
        QCOMPARE(rig.records.marked.last().second, std::optional<qint64>());
        // The selection could not be stored: nothing shows as selected, and the user is told.
        QVERIFY(!vm->selectedModel());
        QVERIFY(vm->errorMessage()->startsWith("Failed to select model: "));
        // A report that arrives after the end changes nothing.
        rig.whisper.lastProgress(0.3);
        // Lets the event loop deliver a report that may have been queued; comparing at once would
        // pass even if a late 0.3 were still to overwrite the 1.0.
        QTest::qWait(50);
        QCOMPARE(vm->downloadProgress().value("tiny"), 1.0);
    }

    void whisperDownloadFailureAndCancellation()
    {
        SettingsRig rig;
        rig.whisper.failure = QStringLiteral("The hub refused the request (HTTP 500).");
        auto vm = rig.whisperModels();
        QVERIFY(runAction(*vm, "download", [&] { vm->download("base"); }));
        QCOMPARE(*vm->errorMessage(),
            QStringLiteral("Failed to download model: The hub refused the request (HTTP 500)."));
        QVERIFY(vm->showingError());
        // The entry is removed, not set to 0, so the row goes back to looking like a model whose
        // download was not started.
        QVERIFY(!vm->downloadProgress().contains("base"));
        QVERIFY(!vm->downloadingModels().contains("base"));

        rig.whisper.failure.reset();
        rig.whisper.released = false;
        vm->download("base"); // starting a download hides the earlier failure
        QVERIFY(!vm->showingError());
        // Waits until something has been reported, so that the cancel meets a running download and
        // not one that has yet to begin.
        QTRY_VERIFY(vm->downloadProgress().value("base") > 0);
        QVERIFY(runAction(*vm, "download", [&] { vm->cancelDownload("base"); }));
        QVERIFY(!vm->downloadedModels().contains("base"));
        QVERIFY(!vm->downloadProgress().contains("base"));
        QVERIFY(!vm->showingError()); // a stop the user asked for is no failure
        QVERIFY(!rig.recordNames().contains("base"));
    }

    // The record goes before the files: a record that cannot be deleted leaves the model on disk
    // and listed.
    void deletionKeepsRecordAndFilesTogether()
    {
        SettingsRig rig;
        // The default model is on disk too, but the stored selection of "tiny" goes before it. It
        // is there to take over once "tiny" is deleted.
        rig.record(kDefault);
        rig.record("tiny", true);
        // The folder name follows the hub cache layout, "models--", owner and repository joined by
        // double dashes. An empty folder is enough, as the test looks just at whether it exists.
        const QString folder = rig.env.root() + "/whisper/models--openai--whisper-tiny";
        QVERIFY(QDir().mkpath(folder));
        auto vm = rig.whisperModels();
        QCOMPARE(vm->selectedModel(), std::optional<QString>("tiny"));

        rig.records.failDelete = true;
        QVERIFY(runAction(*vm, "delete", [&] { vm->deleteModel("tiny"); }));
        QVERIFY(vm->errorMessage()->startsWith("Failed to delete model: "));
        QVERIFY(vm->downloadedModels().contains("tiny"));
        QVERIFY(QFileInfo::exists(folder));

        rig.records.failDelete = false;
        QVERIFY(runAction(*vm, "delete", [&] { vm->deleteModel("tiny"); }));
        QVERIFY(!vm->downloadedModels().contains("tiny"));
        QVERIFY(!QFileInfo::exists(folder));
        QVERIFY(!rig.recordNames().contains("tiny"));
        // With the selected model gone, the automatic choice runs again and finds the default;
        // without a second record the selection would end up empty.
        QCOMPARE(vm->selectedModel(), std::optional<QString>(kDefault)); // handed on
        QVERIFY(vm->deletingModels().isEmpty());
    }

    void speakerSwitchesAndVoices()
    {
        SettingsRig rig;
        auto vm = rig.whisperModels();
        // With nothing stored the switch counts as on, which is why setting it to true next is no
        // change.
        QVERIFY(vm->diarizeSpeakers());
        vm->setDiarizeSpeakers(true);
        QCOMPARE(rig.prefetches, 0); // unchanged: nothing written, nothing fetched
        vm->setDiarizeSpeakers(false);
        QCOMPARE(rig.defaults.boolValue("velquin.transcription.diarizeSpeakers"), std::optional<bool>(false));
        // Turning the switch off is stored but fetches nothing. Of the three calls (true, false,
        // true) just the last one, from off to on, starts a prefetch.
        QCOMPARE(rig.prefetches, 0);
        vm->setDiarizeSpeakers(true);
        QCOMPARE(rig.prefetches, 1);
        vm->setRecallSpeakers(false);
        QCOMPARE(rig.defaults.boolValue("velquin.voiceprints.recallSpeakers"), std::optional<bool>(false));

        // Two enrolments under one name add up to a single speaker with two samples, not two list
        // entries.
        QVERIFY(rig.voices.enroll("Ana", std::vector<float>(4, 0.5f), QString("r"), 0));
        QVERIFY(rig.voices.enroll("Ana", std::vector<float>(4, 0.7f), QString("s"), 0));
        QCOMPARE(
            vm->knownSpeakers().first().toMap().value("samples").toString(), QStringLiteral("2 samples"));
        // A voice that cannot be forgotten on disk stays listed, with the reason.
        QVERIFY(QFile::remove(rig.voices.fileURL()));
        // A folder with something in it now stands where the voices file belongs, so the file
        // cannot be written there and the save fails on a real disk error.
        QVERIFY(QDir().mkpath(rig.voices.fileURL() + "/inside"));
        vm->forgetVoice("Ana");
        QCOMPARE(vm->knownSpeakers().size(), 1);
        QVERIFY(vm->voicesError().startsWith("Speaker voices could not be saved:"));
        // Clearing the path lets the next save succeed. The name is then given in lower case:
        // voices are found whatever the case, and a successful removal also clears the earlier
        // error.
        QVERIFY(QDir(rig.voices.fileURL()).removeRecursively());
        vm->forgetVoice("ana");
        QVERIFY(vm->knownSpeakers().isEmpty());
        QVERIFY(vm->voicesError().isEmpty());
    }

    // MARK: cloud keys against a loopback provider

    void cloudKeysAreCheckedStoredAndRemoved()
    {
        CloudTestPeer peer;
        QVERIFY(
            RemoteTranscriptionProvider::overrideBaseURLForTesting("openai", QUrl(peer.baseUrl() + "/v1")));
        // The override is static and would carry over into later tests. The guard clears it even
        // when a failed check returns early, and as it is declared after the peer it runs before
        // the peer goes away.
        auto restore
            = qScopeGuard([] { RemoteTranscriptionProvider::overrideBaseURLForTesting("openai", QUrl()); });
        SettingsRig rig;
        auto vm = rig.whisperModels();
        // For a cloud model "download" fetches no files: it means connecting with a key. Without
        // one, the view model just remembers which model the key is wanted for.
        vm->download(kOpenAIModel); // no key yet: the entry opens
        QCOMPARE(vm->keyEntryModel(), std::optional<QString>(kOpenAIModel));
        QCOMPARE(vm->keyEntryProvider(), QStringLiteral("openai"));
        vm->saveKey(" \n ");
        QVERIFY(vm->downloadingModels().isEmpty()); // blank: nothing starts

        // The provider refuses the key, and its own message from the JSON body has to come through
        // to the user.
        peer.modelCheckStatus = 401;
        peer.modelCheckBody = R"({"error": {"message": "Incorrect API key provided"}})";
        QVERIFY(runAction(*vm, "connect", [&] { vm->saveKey("sk-wrong"); }));
        QVERIFY(vm->remoteError()->contains("Incorrect API key provided"));
        QVERIFY(rig.keychain.items.isEmpty()); // a refused key is not stored
        QCOMPARE(vm->keyEntryModel(), std::optional<QString>(kOpenAIModel)); // the entry stays open

        peer.modelCheckStatus = 200;
        peer.modelCheckBody = R"({"id": "gpt-4o-transcribe-diarize"})";
        // The key is trimmed before it is checked and stored; pasted keys often bring spaces or a
        // line break. Success then does everything at once: the key is stored, the model recorded
        // and selected, the entry closed.
        QVERIFY(runAction(*vm, "connect", [&] { vm->saveKey("  sk-good-key \n"); }));
        QCOMPARE(rig.keychain.items.value(RemoteTranscriptionProvider::openAI().keychainAccount()),
            QStringLiteral("sk-good-key"));
        QVERIFY(vm->downloadedModels().contains(kOpenAIModel));
        QCOMPARE(vm->selectedModel(), std::optional<QString>(kOpenAIModel));
        QVERIFY(!vm->keyEntryModel());
        QVERIFY(vm->providersWithKey().contains("openai"));

        // The secret store refuses the removal: nothing changes, and the user is told.
        rig.keychain.failDelete = true;
        QVERIFY(runAction(*vm, "removeKey", [&] { vm->removeKey("openai"); }));
        QVERIFY(vm->remoteError()->startsWith("The OpenAI API key could not be removed: "));
        QVERIFY(vm->providersWithKey().contains("openai"));
        QVERIFY(rig.recordNames().contains(kOpenAIModel));

        rig.keychain.failDelete = false;
        // Removing the key also takes the records of that provider's models with it. The selected
        // model was one of them and no other is on disk, so nothing is selected afterwards, and
        // the earlier error is cleared.
        QVERIFY(runAction(*vm, "removeKey", [&] { vm->removeKey("openai"); }));
        QVERIFY(rig.keychain.items.isEmpty());
        QVERIFY(!vm->providersWithKey().contains("openai"));
        QVERIFY(!rig.recordNames().contains(kOpenAIModel));
        QVERIFY(!vm->selectedModel());
        QVERIFY(!vm->remoteError());
    }

    // An engine's model (gigabytes) stops like a Whisper one: the download ends as the user asked,
    // with no failure, and nothing it fetched stays on disk.
    void engineDownloadCanBeStoppedAndLeavesNoFiles()
    {
        const Qwen3ASREngine::Variant variant = Qwen3ASREngine::smallVariant();
        // The peer answers for exactly one repository, so its name is put together from the same
        // account and repository name the engine uses.
        HubTestPeer peer(
            (SpeechLibrary::modelAccount() + QLatin1Char('/') + variant.repositoryName).toStdString());
        peer.addFile("config.json", { "{}" });
        peer.addFile("vocab.json", { "{}" });
        peer.addFile("merges.txt", { "#" });
        peer.addFile("tokenizer_config.json", { "{}" });
        HubTestPeer::File weights { std::string(400000, 'w') };
        // The peer sends part of the 400000 bytes and then waits, so the download can neither
        // finish nor fail on its own before the test cancels it.
        weights.mode = HubTestPeer::Mode::stallMidBody;
        peer.addFile("model.safetensors", weights);
        SettingsRig rig;
        OnDeviceSpeechLibrary library({ peer.endpoint(), 1 });
        // The engine holds a pointer to the library, and the view model gets a pointer to the
        // engine. Declared in this order, each is destroyed before what it points to.
        Qwen3ASREngine engine(variant, &library);
        auto vm = rig.whisperModels([&] { return QList<TranscriptionEngine*> { &engine }; });
        const QString name = engine.modelName();
        vm->download(name);
        QVERIFY(vm->canCancelDownload(name));
        const QString folder = Qwen3ASREngine::sharedFolder();
        // Looks through the whole folder tree, hidden files included, so that partial and
        // temporary files count as leftovers as well.
        auto filesIn = [&] {
            QStringList found;
            QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext())
                found << it.next();
            return found;
        };
        // Under way: part of the weights has arrived and is on disk.
        QTRY_VERIFY_WITH_TIMEOUT(vm->downloadProgress().value(name) > 0, 10000);
        QVERIFY(!filesIn().isEmpty());
        QVERIFY(runAction(
            *vm, "download", [&] { vm->cancelDownload(name); }, 10000));
        // Released after the download has ended: the cancel has to work while the peer is still
        // holding the weights back, not just once they arrive. The release then lets the peer
        // finish its answer.
        peer.releaseSlowAnswers();
        QVERIFY(!vm->downloadingModels().contains(name));
        QVERIFY(!vm->downloadedModels().contains(name));
        QVERIFY(!vm->showingError());
        QVERIFY(!rig.recordNames().contains(name));
        QVERIFY2(filesIn().isEmpty(), qPrintable(filesIn().join(", ")));
    }

    // MARK: on-device summary models against a loopback hub

    void summaryDownloadShowsProgressAndCanBeStopped()
    {
        auto peer = stallingGemmaPeer();
        SettingsRig rig(peer->endpoint());
        auto vm = rig.mlxModels();
        QVERIFY(vm->fits(kGemmaID));
        QVERIFY(!vm->fits(kQwenID)); // 24 GB needed, 8 here
        vm->download(kGemmaID);
        QTRY_VERIFY_WITH_TIMEOUT(vm->downloadProgress().value(kGemmaID) > 0, 10000);
        // The peer still holds the rest of the weights here, so the action can end in time only if
        // cancelling breaks off the transfer itself.
        QVERIFY(runAction(
            *vm, "download", [&] { vm->cancelDownload(kGemmaID); }, 10000));
        peer->releaseSlowAnswers();
        QVERIFY(!vm->downloadingIDs().contains(kGemmaID));
        QVERIFY(!vm->downloadedIDs().contains(kGemmaID));
        QVERIFY(!vm->downloadProgress().contains(kGemmaID));
        QVERIFY(!vm->showingError());
        // Asks the files on disk as well as the view model; a partial download that counted as
        // complete would be offered for use later.
        QVERIFY(!rig.engine->files().isDownloaded(kGemmaID));
    }

    void summaryDownloadSelectsAndSwitchesTheProvider()
    {
        HubTestPeer peer(kGemmaID.toStdString());
        peer.addFile("config.json", { "{}" });
        peer.addFile("model.safetensors", { std::string(1000, 'w') });
        SettingsRig rig(peer.endpoint());
        // Starts with both the provider and the model of another service, set before the view
        // model reads them. The download has to replace the two together, or the stored model
        // would not belong to the stored provider.
        rig.preferences.preferences.selectedProvider = LLMProvider::openRouter;
        rig.preferences.preferences.selectedLLMModelID = QStringLiteral("openai/gpt-4o");
        auto vm = rig.mlxModels();
        QVERIFY(runAction(
            *vm, "download", [&] { vm->download(kGemmaID); }, 10000));
        QVERIFY2(!vm->showingError(), qPrintable(vm->errorMessage().value_or("")));
        QVERIFY(vm->downloadedIDs().contains(kGemmaID));
        QCOMPARE(vm->selectedID(), std::optional<QString>(kGemmaID));
        QCOMPARE(rig.preferences.preferences.selectedProvider, LLMProvider::mlx);
        QCOMPARE(rig.preferences.preferences.selectedLLMModelID, std::optional<QString>(kGemmaID));

        // Deleting the selected model leaves no stored choice naming files that are gone.
        QVERIFY(runAction(*vm, "delete", [&] { vm->deleteModel(kGemmaID); }));
        QVERIFY(!vm->selectedID());
        // The stored id is checked besides the view model's own: a summary started later reads the
        // preferences, not this screen.
        QCOMPARE(rig.preferences.preferences.selectedLLMModelID, std::optional<QString>());
        QVERIFY(!rig.engine->files().isDownloaded(kGemmaID));
    }

    // A model the service cannot select leaves the provider as it was.
    void failedSelectionKeepsTheProvider()
    {
        SettingsRig rig;
        // Puts the model's files in place without a download, so that selecting is the one step
        // under test.
        rig.placeModel(kGemmaID);
        rig.preferences.preferences.selectedProvider = LLMProvider::openRouter;
        auto vm = rig.mlxModels();
        // Set after the view model is built, so that the failure meets the selection and not
        // something read during construction.
        rig.llmModels.failNext = true; // the model list cannot be saved: the model stays unknown
        QVERIFY(runAction(*vm, "select", [&] { vm->select(kGemmaID); }));
        QVERIFY(vm->showingError());
        QCOMPARE(rig.preferences.preferences.selectedProvider, LLMProvider::openRouter);
        QVERIFY(!vm->selectedID());
    }

    // A summary with the chosen on-device model's files gone names the model and where to get it.
    void summaryWithoutTheModelFilesSaysWhichModel()
    {
        SettingsRig rig;
        // The preferences name a model for which no files were placed, as when they were deleted
        // outside the program.
        rig.preferences.preferences.selectedProvider = LLMProvider::mlx;
        rig.preferences.preferences.selectedLLMModelID = kGemmaID;
        SummarizationService summaries(*rig.llm);
        QString error;
        // waitFor passes the task's exception on to this thread. If the summary went through
        // instead, error would stay empty and the comparison below would fail.
        try {
            async::waitFor(summaries.summarize(SummarizationRequest { QStringLiteral("A: hello") }));
        } catch (const std::exception& e) {
            error = describe(e);
        }
        // The message has to carry the display name, not the stored id, and tell the user where in
        // the settings to go.
        QCOMPARE(error,
            QStringLiteral("Model 'Gemma 4 E2B (4-bit)' is not downloaded locally. Download it in Settings "
                           "\u2192 Summary Model, or choose another model."));
    }

    void contextWindow()
    {
        SettingsRig rig;
        auto vm = rig.mlxModels();
        QCOMPARE(vm->effectiveContextTokens(), 16384);
        // What the picker shows before any model is chosen: the automatic window, never "0 tokens".
        QCOMPARE(vm->contextOptionIndex(), 0);
        QCOMPARE(vm->contextWindowText(), QStringLiteral("Automatic (16k tokens)"));
        // The caption gives 14,848 tokens, which is the 16384 window less 1536, and not the full
        // window. At 1 h 38 min, or 98 minutes, that is about 150 tokens a minute.
        QVERIFY(vm->contextCaption().contains("14,848 tokens, roughly 1 h 38 min"));
        QVERIFY(vm->overLimitWarning().isEmpty());
        // 24576 is 24 * 1024 and is shown as "24k". It is more than suits this computer, but the
        // choice is still stored: the user is warned, not overruled.
        vm->setContextOverride(24576);
        QCOMPARE(rig.defaults.numberValue(MLXLLMEngine::kContextWindowKey), std::optional<double>(24576));
        QVERIFY(vm->overLimitWarning().contains("this 8 GB computer"));
        QCOMPARE(vm->contextWindowText(), QStringLiteral("24k tokens"));
        vm->setContextOverride(20000); // a value of the user's outside the list
        // No entry of the list matches, so the index is -1. As 20000 is not a multiple of 1024 it
        // is written out in full; a rounded "20k" would be wrong.
        QCOMPARE(vm->contextOptionIndex(), -1);
        QCOMPARE(vm->contextWindowText(), QStringLiteral("20000 tokens"));
        // 0 stands for automatic and removes the stored key, so that the window is worked out
        // again from the computer instead of being read as a size of 0.
        vm->setContextOverride(0);
        QVERIFY(!rig.defaults.contains(MLXLLMEngine::kContextWindowKey));
        QCOMPARE(vm->contextOptions().first().toMap().value("label").toString(),
            QStringLiteral("Automatic (16k tokens)"));
        QCOMPARE(vm->contextWindowText(), QStringLiteral("Automatic (16k tokens)"));
    }

    // MARK: general settings

    void openRouterKeyIsCheckedBeforeItIsStoredAndNeverShown()
    {
        SettingsRig rig;
        ScriptedLLMService service(rig.preferences);
        // One model for each provider, as id, name and provider, so the id of the selected model
        // also shows which provider's list it was taken from.
        service.models = { { "gemma", "Gemma", "mlx" }, { "openai/gpt-4o", "GPT-4o", "openrouter" } };
        KeychainAPIValidator validator(rig.keychain);
        GeneralSettingsViewModel vm({ &service, &rig.preferences, &validator, &rig.keychain, nullptr,
            &rig.defaults, "/usr/bin/velquin" });
        // Connected after construction, which works because loading goes on in the event loop and
        // ends later. The test must not go on before that, as the first model is chosen and stored
        // while loading.
        QSignalSpy loaded(&vm, &GeneralSettingsViewModel::loaded);
        QVERIFY(loaded.wait());
        QCOMPARE(vm.selectedModel()->id, QStringLiteral("gemma")); // the first model, stored
        QCOMPARE(rig.preferences.preferences.selectedLLMModelID, std::optional<QString>("gemma"));

        // Without a stored key the choice just opens the key entry. The provider stays as it was
        // until a key has been saved, since a switch now would leave the program with a provider
        // it cannot use.
        QVERIFY(runAction(vm, "provider", [&] { vm.chooseProvider("openrouter"); }));
        QVERIFY(vm.showAPIKeyAlert());
        QCOMPARE(vm.selectedProvider(), LLMProvider::mlx);

        QSignalSpy saved(&vm, &GeneralSettingsViewModel::apiKeySaveFinished);
        // At 8 characters the key is turned down for its length, before the secret store is
        // touched.
        vm.submitAPIKey("sk-or-v1");
        QTRY_COMPARE(saved.count(), 1);
        QCOMPARE(saved.last().at(0).toString(),
            QStringLiteral("This key is too short to be an OpenRouter API key."));
        QVERIFY(rig.keychain.items.isEmpty());

        rig.keychain.failSave = true;
        // This key passes the check, so the failure comes from the store. The provider must not
        // have changed: saving goes first, switching second. The spy adds up over the test, so
        // this is its second signal.
        vm.submitAPIKey("sk-or-v1-0123456789abcdef");
        QTRY_COMPARE(saved.count(), 2);
        QCOMPARE(
            saved.last().at(0).toString(), QStringLiteral("Keychain operation failed with status: -25308"));
        QCOMPARE(vm.selectedProvider(), LLMProvider::mlx);

        rig.keychain.failSave = false;
        vm.submitAPIKey("  sk-or-v1-0123456789abcdef\n");
        QTRY_COMPARE(saved.count(), 3);
        // The signal carries the error text; an empty one means the key was saved.
        QCOMPARE(saved.last().at(0).toString(), QString());
        QCOMPARE(rig.keychain.items.value(kOpenRouterKeychainAccount),
            QStringLiteral("sk-or-v1-0123456789abcdef"));
        // The provider and then its model are switched in further asynchronous steps after the
        // save was reported, hence the polling.
        QTRY_COMPARE(vm.selectedProvider(), LLMProvider::openRouter);
        QVERIFY(!vm.showAPIKeyAlert());
        QTRY_COMPARE(vm.selectedModel()->id, QStringLiteral("openai/gpt-4o"));
        // The screen learns that a key is stored and how it ends, never the key.
        QVERIFY(vm.hasStoredAPIKey());
        QCOMPARE(vm.storedKeyHint(), QStringLiteral("\u2026cdef"));
        // Goes through the properties by reflection, inherited ones included, so a property added
        // later is covered without a change here. The middle of the key is searched for because
        // the hint may show its last four characters.
        const QMetaObject* meta = vm.metaObject();
        for (int i = 0; i < meta->propertyCount(); ++i)
            QVERIFY2(
                !meta->property(i).read(&vm).toString().contains("0123456789"), meta->property(i).name());
    }

    void promptWritesLandInOrder()
    {
        SettingsRig rig;
        SlowPromptPreferences preferences;
        ScriptedLLMService service(preferences);
        KeychainAPIValidator validator(rig.keychain);
        GeneralSettingsViewModel vm({ &service, &preferences, &validator, &rig.keychain, nullptr,
            &rig.defaults, "/usr/bin/velquin" });
        QSignalSpy loaded(&vm, &GeneralSettingsViewModel::loaded);
        QVERIFY(loaded.wait());
        QCOMPARE(vm.customPromptTemplateValue(), vm.defaultPrompt()); // none stored: the built-in one

        // The first write is held while three more edits arrive. They must not each start a write:
        // the newest text replaces the ones waiting, so "S" and then "Summ" are enough, which is
        // where the limit of two below comes from.
        preferences.hold = true;
        for (const char* text : { "S", "Su", "Sum", "Summ" })
            vm.setPromptTemplate(QString::fromLatin1(text));
        QCOMPARE(vm.customPromptTemplateValue(), QStringLiteral("Summ"));
        // Gives writes that wrongly run side by side the time to start and be counted in
        // maxInFlight before the hold is dropped.
        QTest::qWait(30);
        QVERIFY(runAction(vm, "prompt", [&] { preferences.hold = false; }));
        QCOMPARE(preferences.maxInFlight, 1);
        QCOMPARE(preferences.written.last(), QStringLiteral("Summ"));
        QVERIFY(preferences.written.size() <= 2);

        QVERIFY(runAction(vm, "prompt", [&] { vm.setPromptTemplate(QString()); }));
        QCOMPARE(preferences.preferences.summaryPromptTemplate,
            std::optional<QString>()); // empty: the built-in prompt
        // Resetting stores the built-in text itself, whereas emptying the field above stores
        // nothing. The prompt in use is the same, but the stored values differ.
        QVERIFY(runAction(vm, "prompt", [&] { vm.resetPromptTemplate(); }));
        QCOMPARE(preferences.preferences.summaryPromptTemplate, std::optional<QString>(vm.defaultPrompt()));
    }

    // The screen goes (the program quits) while a launch-at-login change waits on the disk: the
    // change still reaches the settings file.
    void launchAtLoginChoiceLandsBeforeTheScreenGoes()
    {
        SettingsRig rig;
        ScriptedLLMService service(rig.preferences);
        KeychainAPIValidator validator(rig.keychain);
        // Declared outside the block because it has to outlive the view model: it lets the disk go
        // while that is being destroyed.
        std::thread releaser;
        {
            GeneralSettingsViewModel vm({ &service, &rig.preferences, &validator, &rig.keychain, nullptr,
                &rig.defaults, "/usr/bin/velquin" });
            slowdisk::hold();
            vm.setLaunchAtLogin(false);
            // The write must already be stuck on the disk before the block ends; otherwise it
            // might land in time by luck and the test would show nothing.
            QTRY_VERIFY(slowdisk::waiting() > 0);
            // The release has to come from another thread, as this one is blocked in the view
            // model's destructor. The 200 ms let the destructor begin first.
            releaser = std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                slowdisk::release();
            });
        }
        // Read straight from the disk and without waiting, so the value must have been written by
        // the time the destructor returned; the defaults object could answer from memory.
        QFile file(rig.defaults.filePath());
        const bool opened = file.open(QIODevice::ReadOnly);
        const QJsonObject saved = QJsonDocument::fromJson(file.readAll()).object();
        // Joined before the checks: a failed QVERIFY returns from the test, and destroying a
        // thread that was not joined ends the whole program.
        releaser.join();
        QVERIFY(opened);
        QCOMPARE(saved.value(launchAtLogin::kPreferenceKey), QJsonValue(false));
    }

    void launchAtLoginShowsWhatIsStored()
    {
        SettingsRig rig;
        ScriptedLLMService service(rig.preferences);
        KeychainAPIValidator validator(rig.keychain);
        GeneralSettingsViewModel vm({ &service, &rig.preferences, &validator, &rig.keychain, nullptr,
            &rig.defaults, "/usr/bin/velquin" });
        QVERIFY(vm.launchAtLogin()); // on when nothing is stored
        // The switch follows at once; the autostart entry is written on a worker.
        vm.setLaunchAtLogin(false);
        QVERIFY(!vm.launchAtLogin());
        QTRY_COMPARE(rig.defaults.boolValue(QStringLiteral("velquin.launchAtLogin")), std::optional<bool>(false));
        QVERIFY(vm.launchAtLoginError().isEmpty());
        vm.setLaunchAtLogin(true);
        QVERIFY(vm.launchAtLogin());
        QTRY_VERIFY(QFileInfo::exists(launchAtLogin::autostartEntryPath()));
        // Quick changes land in order: the last one wins. Only the last one's outcome is shown
        // (one more change signal after the three the switch gives at once), so once it came
        // every write has landed.
        QSignalSpy shown(&vm, &GeneralSettingsViewModel::changed);
        vm.setLaunchAtLogin(false);
        vm.setLaunchAtLogin(true);
        vm.setLaunchAtLogin(false);
        QCOMPARE(shown.count(), 3);
        QTRY_COMPARE(shown.count(), 4);
        QTRY_COMPARE(rig.defaults.boolValue(QStringLiteral("velquin.launchAtLogin")), std::optional<bool>(false));
        QTRY_VERIFY(!QFileInfo::exists(launchAtLogin::autostartEntryPath()));
        QVERIFY(!vm.launchAtLogin());
        // The autostart folder cannot be written: the switch goes back, with the reason.
        QVERIFY(QDir(QFileInfo(launchAtLogin::autostartEntryPath()).path()).removeRecursively());
        // A plain file takes the place of the autostart folder, so neither the folder nor the
        // entry in it can be created.
        QFile blocker(QFileInfo(launchAtLogin::autostartEntryPath()).path());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        vm.setLaunchAtLogin(true);
        QTRY_VERIFY(vm.launchAtLoginError().startsWith("Launch at login could not be changed: "));
        // The switch showed on at first and has to fall back to what is really in force, or it
        // would promise a start at login that will not happen.
        QVERIFY(!vm.launchAtLogin());
    }

    // MARK: meeting detection

    void meetingDetectionSwitchShowsWhatIsStored()
    {
        SettingsRig rig;
        FakeMeetingDetection detection;
        auto permissions = std::make_shared<FakePermissions>();
        // Grants the screen permission, so that a switch that stays off below is down to the
        // failed write and not to a missing permission.
        permissions->screen = true;
        int notices = 0;
        QObject context;
        NotificationHub::instance().addObserver(
            kPreferencesDidChangeNotification, &context, [&](const QVariantMap&) { ++notices; });

        rig.preferences.failReads = true;
        MeetingDetectionSettingsViewModel unreadable(detection, rig.preferences, permissions);
        QSignalSpy loadedUnreadable(&unreadable, &MeetingDetectionSettingsViewModel::loaded);
        // loaded is also sent when reading fails; the screen can then stop waiting and show the
        // reason.
        QVERIFY(loadedUnreadable.wait());
        QVERIFY(!unreadable.isKnown()); // neither on nor off: the switch is disabled, with the reason
        QVERIFY(unreadable.errorMessage().startsWith("The meeting detection setting could not be read: "));

        rig.preferences.failReads = false;
        MeetingDetectionSettingsViewModel vm(detection, rig.preferences, permissions);
        QSignalSpy loaded(&vm, &MeetingDetectionSettingsViewModel::loaded);
        QVERIFY(loaded.wait());
        QVERIFY(vm.isKnown());
        QSignalSpy switched(&vm, &MeetingDetectionSettingsViewModel::switched);
        rig.preferences.failWrites = true;
        // switched reports that the attempt is over, not that it worked. With the write refused,
        // detection must not start, as the program would then do something other than what is
        // stored.
        vm.toggle(true);
        QTRY_COMPARE(switched.count(), 1);
        QVERIFY(!vm.autoDetectMeetings());
        QVERIFY(!detection.isMonitoring());
        QVERIFY(vm.errorMessage().startsWith("The meeting detection setting could not be saved: "));

        rig.preferences.failWrites = false;
        vm.toggle(true);
        QTRY_COMPARE(switched.count(), 2);
        QVERIFY(vm.autoDetectMeetings());
        QVERIFY(rig.preferences.preferences.autoDetectMeetings);
        QVERIFY(detection.isMonitoring());
        QVERIFY(vm.errorMessage().isEmpty());
        // One notice after two attempts to switch on: the refused write must not have sent any.
        QTRY_COMPARE(notices, 1); // the home screen follows the stored choice
        vm.toggle(false);
        QTRY_COMPARE(switched.count(), 3);
        QVERIFY(!detection.isMonitoring());
    }
};

// Runs the tests with a core application and no window system, since the view models are plain
// objects without widgets.
QTEST_GUILESS_MAIN(TestSettingsViewModels)
#include "TestSettingsViewModels.moc"
