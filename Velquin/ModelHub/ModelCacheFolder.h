#pragma once

#include <QByteArray>
#include <QFile>
#include <QMutex>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>
#include <stop_token>

namespace velquin {

// Safe placement of downloaded files in a repository's cache folder. File names come from the
// hub's listing and are outside input: a name that is absolute, holds "." or ".." segments, a
// backslash or a NUL, or would land outside the folder is refused, and no link inside the folder
// is followed. Failures throw ModelHubError (unsafePath, fileSystem, checksumMismatch).
namespace cachefolder {

// The absolute destination of `relativePath` inside `folder`, after the checks above.
QString destinationPath(const QString& folder, const QString& relativePath);

// Creates `folder` below `root` (both given; `folder` is a child of `root`) and `relativeDir` below
// `folder`, one component at a time, refusing any component that exists as a link or as
// something other than a folder. New folders are owner-only.
void ensureSafeDirectories(const QString& root, const QString& folder, const QString& relativeDir);

// Whether `path` is a regular file (not through a link) of exactly `size` bytes.
bool isRegularFileOfSize(const QString& path, qint64 size);

// Whether the regular file at `path` (not through a link) has the SHA-256 `expectedSha256`
// (lower-case hex). Reads the whole file: call it on a worker thread. A file that cannot be read
// does not match; a stop request throws ModelHubError::cancelled.
bool hasSha256(const QString& path, const QByteArray& expectedSha256, std::stop_token stop = {});

// The hidden temporary files of downloads under way in this process, shared by the downloads and
// the clean-up of files left by a download that was killed with the process.
class ActiveTemporaries
{
public:
    void insert(const QString& path);
    void remove(const QString& path);
    bool contains(const QString& path) const;

private:
    mutable QMutex m_mutex;
    QSet<QString> m_paths;
};

// Removes hidden temporary files of downloads killed with the process from `folder` and its
// subfolders; those of downloads still under way are kept.
void removeStaleTemporaryFiles(const QString& folder, const ActiveTemporaries& active);

class Sha256;

// A file being downloaded: written under a hidden temporary name next to its destination (a name
// the model loader never looks for) and renamed into place only by commit(). Until then the
// destination, and any earlier copy there, is untouched; a staged file dropped before commit()
// removes its temporary file. append() and commit() do disk work (writing, hashing, flushing):
// call them on a worker thread, one at a time.
class StagedFile
{
public:
    // Creates the temporary file; throws fileSystem when it cannot.
    StagedFile(
        QString destination, QString displayName, std::shared_ptr<ActiveTemporaries> active, bool hashed);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    void append(const QByteArray& data);
    // Checks the SHA-256 (lower-case hex) when one is given, flushes the file to the disk and
    // renames it into place; rename() replaces a link at the destination itself, never its target.
    void commit(const std::optional<QByteArray>& expectedSha256);

    QString temporaryPath() const { return m_temporary; }

private:
    QString m_destination;
    QString m_displayName;
    QString m_temporary;
    std::shared_ptr<ActiveTemporaries> m_active;
    QFile m_file;
    std::unique_ptr<Sha256> m_hash;
    bool m_committed = false;
};

} // namespace cachefolder
} // namespace velquin
