#include "App/AppDelegate.h"
#include "App/SingleInstance.h"
#include "Platform/Defaults.h"
#include "UI/Common/LaunchAtLogin.h"

#include <QApplication>
#include <QTextStream>

#include <cstdio>

// Velquin lives in the tray. A second start hands over to the running one, which opens its panel.
int main(int argc, char* argv[])
{
    // Without a display there is nothing to show: say so and touch nothing.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        std::fputs("Velquin needs a desktop session: no display can be reached (DISPLAY and WAYLAND_DISPLAY "
                   "are not set).\n",
            stderr);
        return 2;
    }
    QApplication::setApplicationName(QStringLiteral("Velquin"));
    QApplication::setApplicationVersion(QStringLiteral(VELQUIN_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("velquin"));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication app(argc, argv);

    velquin::SingleInstance instance;
    if (!instance.claim()) {
        if (velquin::SingleInstance::handOver("show"))
            return 0;
        QTextStream(stderr) << "Velquin is already running but does not answer.\n";
        return 1;
    }

    velquin::AppDelegate::Options options;
    options.launchedAsLoginItem
        = velquin::launchAtLogin::wasLaunchedAsLoginItem(QCoreApplication::arguments());
    velquin::AppDelegate delegate(options);
    delegate.handleTerminationSignals();
    QObject::connect(&instance, &velquin::SingleInstance::requestReceived, &delegate,
        [&delegate](const QByteArray& request) {
            if (request == "show")
                delegate.showPanel();
        });
    if (!delegate.start())
        return 1;
    const int code = app.exec();
    // Settings changed in the last moments are on disk before the program ends.
    velquin::Defaults::flushAll();
    return code;
}
