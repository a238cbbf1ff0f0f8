#include "App/AppDelegate.h"
#include "App/SingleInstance.h"
#include "Platform/Defaults.h"
#include "UI/Common/LaunchAtLogin.h"

#include <QApplication>
#include <QMessageBox>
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

    // A start while the running Velquin quits (finishing a long recording takes a while) waits for
    // it to end and then runs, up to a minute; after that the user is told to try again.
    velquin::SingleInstance instance;
    switch (instance.claimOrHandOver("show", 60'000)) {
    case velquin::SingleInstance::Outcome::claimed:
        break;
    case velquin::SingleInstance::Outcome::handedOver:
        return 0;
    case velquin::SingleInstance::Outcome::stillQuitting: {
        const QString text = QStringLiteral(
            "Velquin is still finishing its last session (saving a recording or stopping its work). "
            "Try again in a moment.");
        QTextStream(stderr) << text << "\n";
        QMessageBox::information(nullptr, QStringLiteral("Velquin"), text);
        return 1;
    }
    case velquin::SingleInstance::Outcome::noAnswer:
        QTextStream(stderr) << "Velquin is already running but does not answer.\n";
        return 1;
    }

    velquin::AppDelegate::Options options;
    options.launchedAsLoginItem
        = velquin::launchAtLogin::wasLaunchedAsLoginItem(QCoreApplication::arguments());
    velquin::AppDelegate delegate(options);
    delegate.handleTerminationSignals();
    QObject::connect(
        &delegate, &velquin::AppDelegate::quitStarted, &instance, &velquin::SingleInstance::setQuitting);
    QObject::connect(&instance, &velquin::SingleInstance::requestReceived, &delegate,
        [&delegate](const QByteArray& request) {
            if (request == "show")
                delegate.showPanel();
        });
    if (!delegate.start())
        return 1;
    const int status = app.exec();
    // What is left of the quit (the store's last writes) runs without an event loop.
    instance.stopListening();
    // Settings changed in the last moments are on disk before the program ends.
    velquin::Defaults::flushAll();
    return status;
}
