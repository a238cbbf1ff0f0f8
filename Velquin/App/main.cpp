#include "Platform/Async.h"
#include "Platform/Log.h"
#include "Platform/Paths.h"
#include "Store/CoreDataManager.h"
#include "Store/RecordingRepository.h"

#include <QCoreApplication>
#include <QTextStream>

#include <QCoroTask>

#include <memory>

// For now Velquin opens its store and says where its data lives; the tray program grows from here.
int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Velquin"));

    std::unique_ptr<velquin::CoreDataManager> store;
    try {
        store = std::make_unique<velquin::CoreDataManager>(QStringLiteral("VelquinDataModel"), false);
    } catch (const velquin::Error& error) {
        // A store that cannot be loaded ends the program; the file is left exactly as it was.
        qCCritical(velquin::logCategory("CoreDataManager")).noquote()
            << velquin::CoreDataManager::loadFailureMessage(error.errorDescription());
        return 1;
    }

    velquin::RecordingRepository recordings(*store);
    qsizetype count = 0;
    try {
        count = velquin::async::waitFor(recordings.fetchAllRecordings()).size();
    } catch (const velquin::Error& error) {
        qCCritical(velquin::logCategory("CoreDataManager")).noquote()
            << "Cannot read the recordings:" << error.errorDescription();
        return 1;
    }

    const QString temporary = velquin::paths::privateTemporaryDirectory();
    QTextStream out(stdout);
    out << "Velquin " << QStringLiteral(VELQUIN_VERSION) << "\n"
        << "Data folder:      " << velquin::paths::dataDirectory() << "\n"
        << "Store:            " << store->storePath() << "\n"
        << "Settings folder:  " << velquin::paths::configDirectory() << "\n"
        << "Temporary folder: "
        << (temporary.isEmpty() ? QStringLiteral("(unavailable, see the log)") : temporary) << "\n"
        << "Recordings:       " << count << "\n";
    return 0;
}
