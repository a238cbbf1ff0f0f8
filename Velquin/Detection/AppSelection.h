#pragma once

#include "Audio/AudioProcess.h"
#include "Platform/DesktopEntries.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>

namespace velquin {

class AudioProcessControllerType;

// Receives a selection made in the picker.
class AppSelectionDelegate
{
public:
    virtual ~AppSelectionDelegate() = default;
    virtual void didSelectApp(const SelectableApp& app) = 0;
    virtual void didClearSelection() = 0;
};

// The main view model's side of the chain.
class AppSelectionCoordinatorDelegate
{
public:
    virtual ~AppSelectionCoordinatorDelegate() = default;
    virtual void didSelectApp(const AudioProcess& process) = 0;
    virtual void didClearSelection() = 0;
};

// Turns the controller's process list into picker rows: a name, an icon and whether the program is a
// known meeting application and is running audio.
class AppSelectionViewModel : public QObject
{
    Q_OBJECT
public:
    // Refreshes once (on the controller's list as it is) and then activates the controller.
    AppSelectionViewModel(AudioProcessControllerType* audioProcessController,
        std::shared_ptr<const DesktopEntryIndex> desktopEntries, QObject* parent = nullptr);

    const AppSelectionState& state() const { return m_state; }
    const QList<SelectableApp>& availableApps() const { return m_availableApps; }
    const QList<SelectableApp>& meetingApps() const { return m_meetingApps; }
    const QList<SelectableApp>& otherApps() const { return m_otherApps; }
    bool isAudioFilterEnabled() const { return m_isAudioFilterEnabled; }
    void setAudioFilterEnabled(bool enabled);
    const std::optional<SelectableApp>& selectedApp() const { return m_selectedApp; }

    AppSelectionDelegate* delegate = nullptr; // not owned

    // Rebuilds the rows from the controller's current list. Not re-run by itself when the list changes.
    void refreshApps();

    // The theme icon for a process's row.
    QString iconNameFor(const AudioProcess& process) const;

signals:
    void availableAppsChanged();
    void meetingAppsChanged();
    void otherAppsChanged();
    void isAudioFilterEnabledChanged();

private:
    AppSelectionState m_state;
    QList<SelectableApp> m_availableApps;
    QList<SelectableApp> m_meetingApps;
    QList<SelectableApp> m_otherApps;
    bool m_isAudioFilterEnabled = true;
    AudioProcessControllerType* m_audioProcessController;
    std::shared_ptr<const DesktopEntryIndex> m_desktopEntries;
    std::optional<SelectableApp> m_selectedApp;
};

// Passes a selection from the picker on to the main view model.
class AppSelectionCoordinator : public AppSelectionDelegate
{
public:
    explicit AppSelectionCoordinator(AppSelectionViewModel* appSelectionViewModel);

    void didSelectApp(const SelectableApp& app) override;
    void didClearSelection() override;

    AppSelectionViewModel* appSelectionViewModel;
    AppSelectionCoordinatorDelegate* delegate = nullptr; // not owned
};

} // namespace velquin
