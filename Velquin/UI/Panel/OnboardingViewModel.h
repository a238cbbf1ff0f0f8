#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <QCoroTask>

#include <memory>

namespace velquin {

class PermissionsHelperType;
class UserPreferencesRepositoryType;

// The shell's side of onboarding: the panel manager announces the completion to the program.
class OnboardingDelegate
{
public:
    virtual ~OnboardingDelegate() = default;
    virtual void onboardingDidComplete() = 0;
};

// Behind the onboarding screen: the microphone switch, the automatic meeting detection switch
// (which needs window titles, the Linux side of screen-recording access) and Continue, which stores
// the choices and tells the delegate. Main thread only.
class OnboardingViewModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isMicrophoneEnabled READ isMicrophoneEnabled NOTIFY changed)
    Q_PROPERTY(bool isAutoDetectMeetingsEnabled READ isAutoDetectMeetingsEnabled NOTIFY changed)
    Q_PROPERTY(bool hasRequiredPermissions READ hasRequiredPermissions NOTIFY changed)
    Q_PROPERTY(bool showErrorToast READ showErrorToast WRITE setShowErrorToast NOTIFY showErrorToastChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(bool isCompleting READ isCompleting NOTIFY isCompletingChanged)
public:
    static constexpr int kToastMilliseconds = 3000;
    static inline const QString kSaveFailedMessage
        = QStringLiteral("Failed to save preferences. Please try again.");

    OnboardingViewModel(std::shared_ptr<PermissionsHelperType> permissionsHelper,
        UserPreferencesRepositoryType& userPreferencesRepository, QObject* parent = nullptr);

    OnboardingDelegate* delegate() const { return m_delegate; }
    void setDelegate(OnboardingDelegate* delegate) { m_delegate = delegate; }

    bool isMicrophoneEnabled() const { return m_isMicrophoneEnabled; }
    bool isAutoDetectMeetingsEnabled() const { return m_isAutoDetectMeetingsEnabled; }
    bool hasRequiredPermissions() const { return m_hasRequiredPermissions; }
    bool isAutoSummarizeEnabled() const { return m_isAutoSummarizeEnabled; }
    bool showErrorToast() const { return m_showErrorToast; }
    void setShowErrorToast(bool show);
    QString errorMessage() const { return m_errorMessage; }
    bool isCompleting() const { return m_completing; }

    // Reads the permissions as they are now (no prompt); the constructor starts it.
    QCoro::Task<void> refreshPermissions();
    QCoro::Task<void> requestMicrophone(bool enabled);
    QCoro::Task<void> requestScreenRecording(bool enabled);
    // Stores the choices (onboarded, automatic detection, automatic summaries) and tells the
    // delegate; a failed save is logged and shown, and the delegate is not told.
    QCoro::Task<bool> complete();

    Q_INVOKABLE void toggleMicrophone(bool enabled) { requestMicrophone(enabled); }
    Q_INVOKABLE void toggleScreenRecording(bool enabled) { requestScreenRecording(enabled); }
    Q_INVOKABLE void completeOnboarding() { complete(); }

signals:
    void changed();
    void showErrorToastChanged();
    void errorMessageChanged();
    void isCompletingChanged();

private:
    void showError(const QString& message);

    std::shared_ptr<PermissionsHelperType> m_permissions;
    UserPreferencesRepositoryType& m_preferences;
    OnboardingDelegate* m_delegate = nullptr;
    bool m_isMicrophoneEnabled = false;
    bool m_isAutoDetectMeetingsEnabled = false;
    bool m_hasRequiredPermissions = false;
    bool m_isAutoSummarizeEnabled = true;
    bool m_showErrorToast = false;
    QString m_errorMessage;
    bool m_alreadyRequestedScreenRecording = false;
    bool m_completing = false;
    QTimer m_toastTimer;
};

} // namespace velquin
