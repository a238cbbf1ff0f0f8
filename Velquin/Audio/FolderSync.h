#pragma once

#include <QFile>
#include <QFileInfo>
#include <QString>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace velquin {

// Makes the name of a file that was just created or renamed durable: flushing a file does not flush
// the folder entry that names it. Returns 0, or the errno of the failure.
inline int syncFolderOf(const QString& filePath)
{
    const int folder = ::open(QFile::encodeName(QFileInfo(filePath).absolutePath()).constData(),
        O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return errno;
    const int result = ::fsync(folder) == 0 ? 0 : errno;
    ::close(folder);
    return result;
}

} // namespace velquin
