#include "UI/Panel/OnboardingViewModel.h"

#include "Platform/Error.h"
#include "Platform/Log.h"
#include "Platform/PermissionsHelper.h"
#include "Store/UserPreferencesRepositoryType.h"

#include <QPointer>

namespace velquin {

namespace {

const QLoggingCategory& lc()
{
    return logCategory("Onboarding");
}

} // namespace

OnboardingViewModel::OnboardingViewModel(std::shared_ptr<PermissionsHelperType> permissionsHelper,
    UserPreferencesRepositoryType& userPreferencesRepository, QObject* parent)
    : QObject(parent)
    , m_permissions(std::move(permissionsHelper))
    , m_preferences(userPreferencesRepository)
{
    m_toastTimer.setSingleShot(true);
    m_toastTimer.setInterval(kToastMilliseconds);
    connect(&m_toastTimer, &QTimer::timeout, this, [this] { setShowErrorToast(false); });
    refreshPermissions();
}

void OnboardingViewModel::setShowErrorToast(bool show)
{
    if (show == m_showErrorToast)
        return;
    m_showErrorToast = show;
    emit showErrorToastChanged();
}

void OnboardingViewModel::showError(const QString& message)
{
    m_errorMessage = message;
    emit errorMessageChanged();
    setShowErrorToast(true);
    m_toastTimer.start();
}

QCoro::Task<void> OnboardingViewModel::refreshPermissions()
{
    QPointer<OnboardingViewModel> self(this);
    std::shared_ptr<PermissionsHelperType> permissions = m_permissions;
    // Neither check prompts on a Linux desktop: the default input opens or it does not, and the
    // window list can be read or it cannot.
    auto microphone = permissions->requestMicrophonePermission();
    const bool microphoneAllowed = co_await std::move(microphone);
    auto screen = permissions->checkScreenRecordingPermission();
    const bool screenAllowed = co_await std::move(screen);
    if (!self)
        co_return;
    m_isMicrophoneEnabled = microphoneAllowed;
    m_hasRequiredPermissions = screenAllowed;
    m_isAutoDetectMeetingsEnabled = screenAllowed;
    emit changed();
}

QCoro::Task<void> OnboardingViewModel::requestMicrophone(bool enabled)
{
    QPointer<OnboardingViewModel> self(this);
    if (!enabled) {
        m_isMicrophoneEnabled = false;
        emit changed();
        co_return;
    }
    std::shared_ptr<PermissionsHelperType> permissions = m_permissions;
    auto request = permissions->requestMicrophonePermission();
    const bool allowed = co_await std::move(request);
    if (!self)
        co_return;
    m_isMicrophoneEnabled = allowed;
    emit changed();
}

QCoro::Task<void> OnboardingViewModel::requestScreenRecording(bool enabled)
{
    QPointer<OnboardingViewModel> self(this);
    if (!enabled) {
        m_isAutoDetectMeetingsEnabled = false;
        emit changed();
        co_return;
    }
    std::shared_ptr<PermissionsHelperType> permissions = m_permissions;
    auto check = permissions->checkScreenRecordingPermission();
    const bool allowed = co_await std::move(check);
    if (!self)
        co_return;
    if (allowed) {
        m_isAutoDetectMeetingsEnabled = true;
        m_hasRequiredPermissions = true;
        emit changed();
        co_return;
    }
    if (!m_alreadyRequestedScreenRecording) {
        m_alreadyRequestedScreenRecording = true;
        auto request = permissions->requestScreenRecordingPermission();
        const bool granted = co_await std::move(request);
        if (!self)
            co_return;
        m_isAutoDetectMeetingsEnabled = granted;
        m_hasRequiredPermissions = granted;
        emit changed();
        co_return;
    }
    // Asked before and still refused: there is no settings pane to open on Linux, so say why.
    m_isAutoDetectMeetingsEnabled = false;
    m_hasRequiredPermissions = false;
    emit changed();
    showError(
        QStringLiteral("Meeting detection reads window titles, which needs an X11 session (or XWayland). "
                       "It cannot read them on this desktop."));
}

QCoro::Task<bool> OnboardingViewModel::complete()
{
    QPointer<OnboardingViewModel> self(this);
    UserPreferencesRepositoryType& preferences = m_preferences;
    m_completing = true;
    emit isCompletingChanged();
    std::optional<QString> failure;
    try {
        auto onboarded = preferences.updateOnboarded(true);
        co_await std::move(onboarded);
        if (!self)
            co_return false;
        auto detect = preferences.updateAutoDetectMeetings(m_isAutoDetectMeetingsEnabled);
        co_await std::move(detect);
        if (!self)
            co_return false;
        auto summarize = preferences.updateAutoSummarizeEnabled(m_isAutoSummarizeEnabled);
        co_await std::move(summarize);
    } catch (const std::exception& error) {
        const auto* described = dynamic_cast<const Error*>(&error);
        failure = described ? described->errorDescription() : QString::fromUtf8(error.what());
    }
    if (!self)
        co_return false;
    m_completing = false;
    emit isCompletingChanged();
    if (failure) {
        qCCritical(lc()).noquote() << "Failed to save onboarding preferences:" << *failure;
        showError(kSaveFailedMessage + QStringLiteral(" (") + *failure + QLatin1Char(')'));
        co_return false;
    }
    if (m_delegate)
        m_delegate->onboardingDidComplete();
    co_return true;
}

} // namespace velquin
