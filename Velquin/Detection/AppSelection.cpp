#include "Detection/AppSelection.h"

#include "Detection/AudioProcessController.h"
#include "Detection/AudioProcessDiscovery.h"

#include <algorithm>

namespace velquin {

AppSelectionViewModel::AppSelectionViewModel(AudioProcessControllerType* audioProcessController,
    std::shared_ptr<const DesktopEntryIndex> desktopEntries, QObject* parent)
    : QObject(parent)
    , m_state { AppSelectionState::NoSelection {} }
    , m_audioProcessController(audioProcessController)
    , m_desktopEntries(std::move(desktopEntries))
{
    refreshApps();
    m_audioProcessController->activate();
}

void AppSelectionViewModel::setAudioFilterEnabled(bool enabled)
{
    m_isAudioFilterEnabled = enabled;
    emit isAudioFilterEnabledChanged();
}

QString AppSelectionViewModel::iconNameFor(const AudioProcess& process) const
{
    if (process.bundleURL && m_desktopEntries) {
        if (std::optional<DesktopEntry> entry = m_desktopEntries->byPath(process.bundleURL->toLocalFile())) {
            if (!entry->iconName.isEmpty())
                return entry->iconName;
        }
    }
    // Generic icons: an application without its own, or a plain program.
    return process.kind == AudioProcess::Kind::app ? QStringLiteral("applications-other")
                                                   : QStringLiteral("application-x-executable");
}

void AppSelectionViewModel::refreshApps()
{
    QList<SelectableApp> rows;
    for (const AudioProcess& p : m_audioProcessController->processes()) {
        if (m_isAudioFilterEnabled && !p.audioActive)
            continue;
        rows.append({ p.id, p.name, iconNameFor(p), isMeetingApp(p), p.audioActive, p });
    }
    std::stable_sort(rows.begin(), rows.end(), [](const SelectableApp& a, const SelectableApp& b) {
        if (a.isMeetingApp != b.isMeetingApp)
            return a.isMeetingApp;
        return localizedStandardCompare(a.name, b.name) < 0;
    });
    m_availableApps = rows;
    emit availableAppsChanged();
    m_meetingApps.clear();
    m_otherApps.clear();
    for (const SelectableApp& row : rows)
        (row.isMeetingApp ? m_meetingApps : m_otherApps).append(row);
    emit meetingAppsChanged();
    emit otherAppsChanged();
}

AppSelectionCoordinator::AppSelectionCoordinator(AppSelectionViewModel* appSelectionViewModel)
    : appSelectionViewModel(appSelectionViewModel)
{
}

void AppSelectionCoordinator::didSelectApp(const SelectableApp& app)
{
    if (delegate)
        delegate->didSelectApp(app.originalAudioProcess);
}

void AppSelectionCoordinator::didClearSelection()
{
    if (delegate)
        delegate->didClearSelection();
}

} // namespace velquin
