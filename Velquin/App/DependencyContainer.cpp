#include "App/DependencyContainer.h"

#include "UI/Settings/GeneralSettingsViewModel.h"
#include "UI/Settings/MLXModelsViewModel.h"
#include "UI/Settings/ModelDescriptions.h"
#include "UI/Settings/WhisperModelsViewModel.h"

#include "App/NotificationService.h"
#include "Audio/RecordingCoordinator.h"
#include "Audio/RecordingFileManager.h"
#include "Detection/AppSelection.h"
#include "Detection/AudioProcessController.h"
#include "Detection/AudioProcessDiscovery.h"
#include "Detection/MeetingDetectionService.h"
#include "Detection/ProcessInspector.h"
#include "Detection/ShareableContent.h"
#include "LLM/LLMService.h"
#include "LLM/MLXLLMEngine.h"
#include "LLM/SummarizationService.h"
#include "Platform/Async.h"
#include "Platform/Defaults.h"
#include "Platform/DesktopEntries.h"
#include "Platform/PermissionsHelper.h"
#include "Platform/SecretStore.h"
#include "Processing/CloudProcessingService.h"
#include "Processing/ProcessingCoordinator.h"
#include "Processing/TranscriptionProgressTracker.h"
#include "Store/CoreDataManager.h"
#include "Store/KeychainAPIValidator.h"
#include "Store/KeychainService.h"
#include "Store/KeychainServiceType.h"
#include "Store/LLMModelRepository.h"
#include "Store/RecordingRepository.h"
#include "Store/UserPreferencesRepository.h"
#include "Store/WhisperModelRepository.h"
#include "Transcription/TranscriptionService.h"
#include "UI/Common/MenuBarRouter.h"
#include "UI/Common/ProviderWarningCoordinator.h"
#include "UI/Common/RecordingController.h"
#include "UI/Common/WarningManager.h"
#include "UI/Panel/OnboardingViewModel.h"
#include "UI/Panel/TopicStore.h"
#include "UI/Panel/VelquinViewModel.h"
#include "UI/Recording/SummaryViewModel.h"

#include <QCoreApplication>

namespace velquin {

namespace {

// Reports no programs: the stand-in where the session has no sound server to follow.
class NoRunningApplications : public RunningApplicationsSource
{
public:
    QList<RunningApplication> current() override { return {}; }
};

} // namespace

DependencyContainer::DependencyContainer()
    : DependencyContainer(Options {})
{
}

DependencyContainer::DependencyContainer(Options options)
    : m_options(std::move(options))
{
}

DependencyContainer::~DependencyContainer()
{
    // Users before what they use: detection and the recording first, then processing, the
    // language-model and transcription services, and the store last of all.
    m_summaryViewModel.reset();
    m_generalSettingsViewModel.reset();
    m_mlxModelsViewModel.reset();
    m_whisperModelsViewModel.reset();
    m_onboardingViewModel.reset();
    m_velquinViewModel.reset();
    m_meetingDetectionService.reset();
    m_meetingAppDetectionService.reset();
    m_recordingProcessController.reset();
    m_recordingApplications.reset();
    m_appSelectionCoordinator.reset();
    m_appSelectionViewModel.reset();
    m_audioProcessController.reset();
    m_runningApplications.reset();
    m_recordingController.reset();
    m_recordingCoordinator.reset();
    m_providerWarningCoordinator.reset();
    m_processingCoordinator.reset();
    m_cloudProcessingService.reset();
    m_summarizationService.reset();
    m_llmService.reset();
    m_transcriptionService.reset();
    m_keychainAPIValidator.reset();
    m_keychainService.reset();
    // Store work already handed to the worker pool holds the repositories and the store: it ends
    // (and its write lands) before they go.
    async::backgroundPool().waitForDone();
    m_recordingRepository.reset();
    m_whisperModelRepository.reset();
    m_llmModelRepository.reset();
    m_userPreferencesRepository.reset();
    m_coreDataManager.reset();
}

Defaults& DependencyContainer::defaults()
{
    return m_options.defaults ? *m_options.defaults : Defaults::standard();
}

CoreDataManagerType& DependencyContainer::coreDataManager()
{
    if (!m_coreDataManager)
        m_coreDataManager
            = std::make_unique<CoreDataManager>(QStringLiteral("VelquinDataModel"), m_options.inMemory);
    return *m_coreDataManager;
}

RecordingRepositoryType& DependencyContainer::recordingRepository()
{
    if (!m_recordingRepository)
        m_recordingRepository = std::make_unique<RecordingRepository>(coreDataManager());
    return *m_recordingRepository;
}

WhisperModelRepositoryType& DependencyContainer::whisperModelRepository()
{
    if (!m_whisperModelRepository)
        m_whisperModelRepository = std::make_unique<WhisperModelRepository>(coreDataManager());
    return *m_whisperModelRepository;
}

LLMModelRepositoryType& DependencyContainer::llmModelRepository()
{
    if (!m_llmModelRepository)
        m_llmModelRepository = std::make_unique<LLMModelRepository>(coreDataManager());
    return *m_llmModelRepository;
}

UserPreferencesRepositoryType& DependencyContainer::userPreferencesRepository()
{
    if (!m_userPreferencesRepository)
        m_userPreferencesRepository = std::make_unique<UserPreferencesRepository>(coreDataManager());
    return *m_userPreferencesRepository;
}

KeychainServiceType& DependencyContainer::keychainService()
{
    if (!m_keychainService) {
        m_secretStore = m_options.secretStore ? std::move(m_options.secretStore) : makeSystemSecretStore();
        // A desktop program has no bundle identifier: keys live under the application's own name.
        QString service = QCoreApplication::organizationDomain();
        if (service.isEmpty())
            service = kDefaultKeychainService;
        m_keychainService = std::make_unique<KeychainService>(service, *m_secretStore);
    }
    return *m_keychainService;
}

KeychainAPIValidatorType& DependencyContainer::keychainAPIValidator()
{
    if (!m_keychainAPIValidator)
        m_keychainAPIValidator = std::make_unique<KeychainAPIValidator>(keychainService());
    return *m_keychainAPIValidator;
}

LLMServiceType& DependencyContainer::llmService()
{
    if (!m_llmService) {
        LLMModelRepositoryType& models = llmModelRepository();
        UserPreferencesRepositoryType& preferences = userPreferencesRepository();
        m_llmService = std::make_unique<LLMService>(
            models, preferences, LLMService::makeDefaultProviders(&keychainService()));
    }
    return *m_llmService;
}

SummarizationServiceType& DependencyContainer::summarizationService()
{
    if (!m_summarizationService)
        m_summarizationService = std::make_unique<SummarizationService>(llmService());
    return *m_summarizationService;
}

TranscriptionServiceType& DependencyContainer::transcriptionService()
{
    if (!m_transcriptionService) {
        TranscriptionService::Dependencies deps;
        deps.defaults = &defaults();
        m_transcriptionService = std::make_unique<TranscriptionService>(whisperModelRepository(), deps);
    }
    return *m_transcriptionService;
}

TranscriptionProgressTracker& DependencyContainer::transcriptionProgressTracker()
{
    if (!m_transcriptionProgressTracker)
        m_transcriptionProgressTracker = std::make_unique<TranscriptionProgressTracker>();
    return *m_transcriptionProgressTracker;
}

CloudPreferences& DependencyContainer::cloudPreferences()
{
    if (!m_cloudPreferences)
        m_cloudPreferences = std::make_unique<CloudPreferences>(defaults());
    return *m_cloudPreferences;
}

CloudProcessingServiceType* DependencyContainer::cloudProcessingService()
{
    if (!m_cloudProcessingServiceChecked) {
        m_cloudProcessingServiceChecked = true;
        // No relay address is built in: only the user's settings name one.
        if (const std::optional<QUrl> base = CloudProcessingService::configuredBaseURL(defaults())) {
            CloudProcessingService::Settings settings;
            settings.baseURL = *base;
            m_cloudProcessingService = std::make_unique<CloudProcessingService>(settings, defaults());
        }
    }
    return m_cloudProcessingService.get();
}

ProcessingCoordinator& DependencyContainer::processingCoordinator()
{
    if (!m_processingCoordinator) {
        RecordingRepositoryType& recordings = recordingRepository();
        SummarizationServiceType& summaries = summarizationService();
        TranscriptionServiceType& transcription = transcriptionService();
        UserPreferencesRepositoryType& preferences = userPreferencesRepository();
        ProcessingCoordinator::Dependencies deps;
        deps.defaults = &defaults();
        deps.releaseLanguageModelCache = [] { MLXLLMEngine::shared().clearCache(); };
        // The progress texts name a model as the settings do ("Whisper Large v3 Turbo").
        deps.modelDisplayName = [](const QString& name) { return modeldescriptions::displayName(name); };
        m_processingCoordinator = std::make_unique<ProcessingCoordinator>(
            recordings, summaries, transcription, preferences, deps);
        m_processingCoordinator->setCloudService(cloudProcessingService());
        m_processingCoordinator->setCloudPreferences(&cloudPreferences());
        m_processingCoordinator->setTranscriptionProgressTracker(&transcriptionProgressTracker());
    }
    return *m_processingCoordinator;
}

std::shared_ptr<RecordingFileManaging> DependencyContainer::recordingFileManager()
{
    if (!m_recordingFileManager)
        m_recordingFileManager = std::make_shared<RecordingFileManager>();
    return m_recordingFileManager;
}

std::shared_ptr<RecordingSessionManaging> DependencyContainer::recordingSessionManager()
{
    if (!m_recordingSessionManager)
        m_recordingSessionManager = std::make_shared<RecordingSessionManager>();
    return m_recordingSessionManager;
}

RecordingCoordinator& DependencyContainer::recordingCoordinator()
{
    if (!m_recordingCoordinator) {
        meetingAppDetectionService();
        m_recordingCoordinator
            = std::make_unique<RecordingCoordinator>(recordingSessionManager(), recordingFileManager());
    }
    return *m_recordingCoordinator;
}

RecordingController& DependencyContainer::recordingController()
{
    if (!m_recordingController) {
        RecordingController::Dependencies deps;
        deps.recordingCoordinator = &recordingCoordinator();
        deps.recordingRepository = &recordingRepository();
        deps.processingCoordinator = &processingCoordinator();
        deps.defaults = &defaults();
        m_recordingController = std::make_unique<RecordingController>(deps);
        m_recordingController->followMeetingDetection(meetingDetectionService());
    }
    return *m_recordingController;
}

VelquinViewModel& DependencyContainer::velquinViewModel()
{
    if (!m_velquinViewModel) {
        VelquinViewModel::Dependencies deps;
        deps.recording = &recordingController();
        deps.recordingRepository = &recordingRepository();
        deps.store = &coreDataManager();
        deps.processingCoordinator = &processingCoordinator();
        deps.warningManager = &warningManager();
        deps.userPreferencesRepository = &userPreferencesRepository();
        deps.meetingDetectionService = &meetingDetectionService();
        deps.permissionsHelper = std::make_shared<PermissionsHelper>();
        deps.appSelectionViewModel = &appSelectionViewModel();
        deps.defaults = &defaults();
        m_velquinViewModel = std::make_unique<VelquinViewModel>(deps);
    }
    return *m_velquinViewModel;
}

OnboardingViewModel& DependencyContainer::onboardingViewModel()
{
    if (!m_onboardingViewModel)
        m_onboardingViewModel = std::make_unique<OnboardingViewModel>(
            std::make_shared<PermissionsHelper>(), userPreferencesRepository());
    return *m_onboardingViewModel;
}

SummaryViewModel& DependencyContainer::summaryViewModel()
{
    if (!m_summaryViewModel) {
        SummaryViewModel::Dependencies deps;
        deps.recordingRepository = &recordingRepository();
        deps.processingCoordinator = &processingCoordinator();
        deps.transcriptionProgressTracker = &transcriptionProgressTracker();
        deps.topicStore = &TopicStore::shared();
        deps.defaults = &defaults();
        m_summaryViewModel = std::make_unique<SummaryViewModel>(deps);
    }
    return *m_summaryViewModel;
}

WhisperModelsViewModel& DependencyContainer::whisperModelsViewModel()
{
    if (!m_whisperModelsViewModel) {
        WhisperModelsViewModel::Dependencies deps;
        deps.repository = &whisperModelRepository();
        deps.defaults = &defaults();
        m_whisperModelsViewModel = std::make_unique<WhisperModelsViewModel>(deps);
    }
    return *m_whisperModelsViewModel;
}

MLXModelsViewModel& DependencyContainer::mlxModelsViewModel()
{
    if (!m_mlxModelsViewModel) {
        MLXModelsViewModel::Dependencies deps;
        deps.llmService = &llmService();
        deps.userPreferencesRepository = &userPreferencesRepository();
        deps.defaults = &defaults();
        m_mlxModelsViewModel = std::make_unique<MLXModelsViewModel>(deps);
    }
    return *m_mlxModelsViewModel;
}

GeneralSettingsViewModel& DependencyContainer::generalSettingsViewModel()
{
    if (!m_generalSettingsViewModel) {
        GeneralSettingsViewModel::Dependencies deps;
        deps.llmService = &llmService();
        deps.userPreferencesRepository = &userPreferencesRepository();
        deps.keychainAPIValidator = &keychainAPIValidator();
        deps.keychainService = &keychainService();
        deps.warningManager = &warningManager();
        deps.defaults = &defaults();
        m_generalSettingsViewModel = std::make_unique<GeneralSettingsViewModel>(deps);
    }
    return *m_generalSettingsViewModel;
}

std::shared_ptr<const DesktopEntryIndex> DependencyContainer::desktopEntries()
{
    if (!m_desktopEntries)
        m_desktopEntries = std::make_shared<const DesktopEntryIndex>(DesktopEntryIndex::load());
    return m_desktopEntries;
}

std::shared_ptr<const ApplicationResolver> DependencyContainer::applicationResolver()
{
    if (!m_applicationResolver)
        m_applicationResolver = std::make_shared<const ApplicationResolver>(desktopEntries());
    return m_applicationResolver;
}

AudioProcessController& DependencyContainer::audioProcessController()
{
    if (!m_audioProcessController) {
        std::shared_ptr<SoundServerConnection> events;
        if (m_options.detection) {
            events = connectForDetection(nullptr);
            m_runningApplications = std::make_unique<SoundServerApplicationsSource>(events, desktopEntries());
        } else {
            m_runningApplications = std::make_unique<NoRunningApplications>();
        }
        m_audioProcessController = std::make_unique<AudioProcessController>(
            std::make_shared<AudioProcessDetectionService>(nullptr, desktopEntries()),
            m_runningApplications.get());
    }
    return *m_audioProcessController;
}

AppSelectionViewModel& DependencyContainer::appSelectionViewModel()
{
    if (!m_appSelectionViewModel)
        m_appSelectionViewModel
            = std::make_unique<AppSelectionViewModel>(&audioProcessController(), desktopEntries());
    return *m_appSelectionViewModel;
}

AppSelectionCoordinator& DependencyContainer::appSelectionCoordinator()
{
    if (!m_appSelectionCoordinator)
        m_appSelectionCoordinator = std::make_unique<AppSelectionCoordinator>(&appSelectionViewModel());
    return *m_appSelectionCoordinator;
}

MeetingDetectionServiceType& DependencyContainer::meetingDetectionService()
{
    if (!m_meetingDetectionService) {
        AudioProcessController& controller = audioProcessController();
        m_meetingDetectionService
            = std::make_unique<MeetingDetectionService>(&controller, std::make_shared<PermissionsHelper>(),
                std::make_shared<CoreAudioCaptureActivityProvider>(nullptr, applicationResolver()),
                std::make_shared<X11ShareableContent>(applicationResolver()));
    }
    return *m_meetingDetectionService;
}

MeetingAppDetecting& DependencyContainer::meetingAppDetectionService()
{
    if (!m_meetingAppDetectionService) {
        m_meetingAppDetectionService = std::make_unique<MeetingAppDetectionService>(nullptr);
        // The recording's own controller, over a detection service of its own, activated; it is
        // handed over once built so that the detection service never names a half-built one.
        if (m_options.detection) {
            m_recordingApplications = std::make_unique<SoundServerApplicationsSource>(
                connectForDetection(nullptr), desktopEntries());
        } else {
            m_recordingApplications = std::make_unique<NoRunningApplications>();
        }
        m_recordingProcessController = std::make_unique<AudioProcessController>(
            std::make_shared<AudioProcessDetectionService>(nullptr, desktopEntries()),
            m_recordingApplications.get());
        m_recordingProcessController->activate();
        m_meetingAppDetectionService->processController = m_recordingProcessController.get();
    }
    return *m_meetingAppDetectionService;
}

WarningManagerType& DependencyContainer::warningManager()
{
    if (!m_warningManager)
        m_warningManager = std::make_unique<WarningManager>();
    return *m_warningManager;
}

ProviderWarningCoordinator& DependencyContainer::providerWarningCoordinator()
{
    if (!m_providerWarningCoordinator) {
        WarningManagerType& warnings = warningManager();
        LLMServiceType& llm = llmService();
        m_providerWarningCoordinator = std::make_unique<ProviderWarningCoordinator>(
            warnings, llm, userPreferencesRepository(), cloudPreferences());
    }
    return *m_providerWarningCoordinator;
}

MenuBarRouter& DependencyContainer::menuBarRouter()
{
    if (!m_menuBarRouter)
        m_menuBarRouter = std::make_unique<MenuBarRouter>();
    return *m_menuBarRouter;
}

NotificationServiceType& DependencyContainer::notificationService()
{
    if (!m_notificationService)
        m_notificationService = std::make_unique<NotificationService>();
    return *m_notificationService;
}

} // namespace velquin
