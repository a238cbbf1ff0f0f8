#include "ModelHub/ModelCacheFolder.h"

#include "ModelHub/ModelHubClient.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRandomGenerator>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velquin::cachefolder {

namespace {

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

void ensureSafeDirectory(const QString& root, const QString& relativeDir)
{
    QString current = root;
    const QStringList parts = relativeDir.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        current += QLatin1Char('/') + part;
        struct stat st;
        const QByteArray native = QFile::encodeName(current);
        if (::lstat(native.constData(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                throw ModelHubError::unsafePath(relativeDir);
            continue;
        }
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            throw ModelHubError::fileSystem(
                QStringLiteral("Could not create the folder %1 (%2).").arg(current, systemError()));
        if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw ModelHubError::unsafePath(relativeDir);
    }
}

} // namespace

// SHA-256 through OpenSSL, which uses the processor's SHA instructions: several times faster than
// QCryptographicHash on large model files.
class Sha256
{
public:
    Sha256()
        : m_context(EVP_MD_CTX_new())
    {
        EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr);
    }
    ~Sha256() { EVP_MD_CTX_free(m_context); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void addData(const char* data, qint64 size) { EVP_DigestUpdate(m_context, data, size_t(size)); }
    QByteArray hexResult()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_context, digest, &length);
        return QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex();
    }

private:
    EVP_MD_CTX* m_context;
};

QString destinationPath(const QString& folder, const QString& relativePath)
{
    if (relativePath.isEmpty() || relativePath.startsWith(QLatin1Char('/'))
        || relativePath.contains(QLatin1Char('\\')) || relativePath.contains(QChar(0))
        || QDir::isAbsolutePath(relativePath))
        throw ModelHubError::unsafePath(relativePath);
    const QStringList parts = relativePath.split(QLatin1Char('/'));
    for (const QString& part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            throw ModelHubError::unsafePath(relativePath);
    }
    if (relativePath.contains(QStringLiteral("..")))
        throw ModelHubError::unsafePath(relativePath);
    const QString destination = QDir::cleanPath(folder + QLatin1Char('/') + relativePath);
    if (!destination.startsWith(folder + QLatin1Char('/')))
        throw ModelHubError::unsafePath(relativePath);
    return destination;
}

void ensureSafeDirectories(const QString& root, const QString& folder, const QString& relativeDir)
{
    struct stat st;
    if (::lstat(QFile::encodeName(folder).constData(), &st) == 0 && S_ISLNK(st.st_mode))
        throw ModelHubError::unsafePath(folder);
    ensureSafeDirectory(root, QFileInfo(folder).fileName());
    ensureSafeDirectory(folder, relativeDir);
}

bool isRegularFileOfSize(const QString& path, qint64 size)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode)
        && st.st_size == size;
}

bool hasSha256(const QString& path, const QByteArray& expectedSha256, std::stop_token stop)
{
    const int fd
        = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    Sha256 hash;
    QByteArray buffer(4 * 1024 * 1024, Qt::Uninitialized);
    for (;;) {
        if (stop.stop_requested())
            throw ModelHubError::cancelled();
        const qint64 read = file.read(buffer.data(), buffer.size());
        if (read < 0)
            return false;
        if (read == 0)
            break;
        hash.addData(buffer.constData(), read);
    }
    return hash.hexResult() == expectedSha256;
}

void ActiveTemporaries::insert(const QString& path)
{
    QMutexLocker lock(&m_mutex);
    m_paths.insert(path);
}

void ActiveTemporaries::remove(const QString& path)
{
    QMutexLocker lock(&m_mutex);
    m_paths.remove(path);
}

bool ActiveTemporaries::contains(const QString& path) const
{
    QMutexLocker lock(&m_mutex);
    return m_paths.contains(path);
}

void removeStaleTemporaryFiles(const QString& folder, const ActiveTemporaries& active)
{
    struct stat st;
    if (folder.isEmpty() || ::lstat(QFile::encodeName(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    QDirIterator it(folder, { QStringLiteral(".*.incomplete-*") }, QDir::Files | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!active.contains(path))
            QFile::remove(path);
    }
}

StagedFile::StagedFile(
    QString destination, QString displayName, std::shared_ptr<ActiveTemporaries> active, bool hashed)
    : m_destination(std::move(destination))
    , m_displayName(std::move(displayName))
    , m_temporary(QFileInfo(m_destination).path() + QStringLiteral("/.") + QFileInfo(m_destination).fileName()
          + QStringLiteral(".incomplete-") + QString::number(QRandomGenerator::global()->generate64(), 16))
    , m_active(std::move(active))
    , m_file(m_temporary)
    , m_hash(hashed ? std::make_unique<Sha256>() : nullptr)
{
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw ModelHubError::fileSystem(
            QStringLiteral("Could not write %1: %2").arg(m_temporary, m_file.errorString()));
    m_active->insert(m_temporary);
}

StagedFile::~StagedFile()
{
    if (!m_committed) {
        m_file.close();
        m_file.remove();
    }
    m_active->remove(m_temporary);
}

void StagedFile::append(const QByteArray& data)
{
    if (m_file.write(data) != data.size())
        throw ModelHubError::fileSystem(
            QStringLiteral("Could not write %1: %2").arg(m_displayName, m_file.errorString()));
    if (m_hash)
        m_hash->addData(data.constData(), data.size());
}

void StagedFile::commit(const std::optional<QByteArray>& expectedSha256)
{
    if (expectedSha256 && m_hash && m_hash->hexResult() != *expectedSha256)
        throw ModelHubError::checksumMismatch(m_displayName);
    if (!m_file.flush() || ::fsync(m_file.handle()) != 0)
        throw ModelHubError::fileSystem(
            QStringLiteral("Could not write %1: %2").arg(m_displayName, m_file.errorString()));
    m_file.close();
    if (::rename(QFile::encodeName(m_temporary).constData(), QFile::encodeName(m_destination).constData())
        != 0)
        throw ModelHubError::fileSystem(
            QStringLiteral("Could not move %1 into place: %2").arg(m_displayName, systemError()));
    m_committed = true;
}

} // namespace velquin::cachefolder
