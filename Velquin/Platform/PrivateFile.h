#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace velquin::files {

// Small files of the user's own data (speaker sets, voice prints) are private to the user and never
// left half written.

// Writes `data` to `path` through a temporary file in the same folder that replaces the old file only
// once it is complete and flushed; the file is readable and writable by its owner only. The folder is
// created (mode 0700) when missing. On failure the old file is untouched, false is returned and
// *error says why.
bool writePrivateFile(const QString& path, const QByteArray& data, QString* error);

// The outcome of reading a whole file that may legitimately not exist yet.
struct ReadResult
{
    enum class Status { Read, Missing, Failed };
    Status status = Status::Missing;
    QByteArray data;
    QString error; // why, when Failed
};

// Reads a whole regular file of at most `maxBytes` bytes. A missing file is Missing; anything else
// that keeps us from its content (not a regular file, unreadable, larger than the cap) is Failed.
ReadResult readSmallFile(const QString& path, qint64 maxBytes);

// Moves an unreadable file out of the way under "<path>.unreadable-<UTC time>" so that it is kept
// for the user and never written over. Returns the new path, or nothing when it could not be moved.
std::optional<QString> setAside(const QString& path);

// The outcome of reading a file of the user's data that must never be written over while it cannot
// be read.
struct KeptRead
{
    enum class Status {
        Read, // read and accepted
        Missing, // no file: a new one may be written
        SetAside, // unreadable, moved to asidePath: a new one may be written
        InTheWay, // unreadable and could not be moved: nothing may be written over it
    };
    Status status = Status::Missing;
    QString problem; // why the file was not accepted, when SetAside or InTheWay
    QString asidePath; // when SetAside
};

// Reads `path` (at most `maxBytes` bytes) and hands the content to `accept`, which takes what it
// needs and returns an empty text, or says why the content is unusable. A file that cannot be read
// or is not accepted is set aside (see setAside()); this is the one rule every store of the user's
// own data follows, so that what could not be read is kept and never destroyed by the next save.
KeptRead readOrSetAside(
    const QString& path, qint64 maxBytes, const std::function<QString(const QByteArray& data)>& accept);

} // namespace velquin::files
