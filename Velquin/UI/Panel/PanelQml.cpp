#include "UI/Panel/PanelQml.h"

#include "UI/Common/PanelStyle.h"
#include "UI/Common/RecordingController.h"
#include "UI/Panel/KeyboardConventions.h"
#include "UI/Panel/OnboardingViewModel.h"
#include "UI/Panel/RecordingListModel.h"
#include "UI/Panel/ThemeIcons.h"
#include "UI/Panel/TopicStore.h"
#include "UI/Panel/VelquinViewModel.h"

#include <QQmlEngine>

namespace velquin {

void registerPanelQmlTypes()
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    installKeyboardConventions();
    qmlRegisterSingletonInstance("Velquin", 1, 0, "PanelStyle", &PanelStyle::instance());
    qmlRegisterSingletonType<ThemeIcons>("Velquin", 1, 0, "ThemeIcons", &ThemeIcons::create);
    const QString reason = QStringLiteral("made by the program, handed to the screens");
    qmlRegisterUncreatableType<VelquinViewModel>("Velquin.Panel", 1, 0, "VelquinViewModel", reason);
    qmlRegisterUncreatableType<RecordingController>("Velquin.Panel", 1, 0, "RecordingController", reason);
    qmlRegisterUncreatableType<TopicStore>("Velquin.Panel", 1, 0, "TopicStore", reason);
    qmlRegisterUncreatableType<RecordingListModel>("Velquin.Panel", 1, 0, "RecordingListModel", reason);
    qmlRegisterUncreatableType<OnboardingViewModel>("Velquin.Panel", 1, 0, "OnboardingViewModel", reason);
}

} // namespace velquin
