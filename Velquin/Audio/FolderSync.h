#pragma once

#include <QFile>
#include <QFileInfo>
#include <QString>

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace velquin {

// Makes the name of a file that was just created or renamed durable: flushing a file does not flush
// the folder entry that names it. Returns 0, or the errno of the failure.
// Tests set an errno here to make every folder flush fail with it, as a failing disk would; 0 flushes.
inline std::atomic<int> folderSyncFailureForTesting { 0 };

inline int syncFolderOf(const QString& filePath)
{
    if (const int injected = folderSyncFailureForTesting.load())
        return injected;
    const int folder = ::open(QFile::encodeName(QFileInfo(filePath).absolutePath()).constData(),
        O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return errno;
    const int result = ::fsync(folder) == 0 ? 0 : errno;
    ::close(folder);
    return result;
}

} // namespace velquin
