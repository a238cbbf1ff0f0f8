#include "LLM/ModelHubClient.h"

#include "Platform/JsonDecoding.h"
#include "Platform/Log.h"
#include "Platform/Paths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>

#include <QCoroSignal>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace velquin {

namespace {

const QLoggingCategory& hubLog()
{
    return logCategory("ModelHubClient");
}

constexpr qint64 kMaxListingBytes = 16 * 1024 * 1024;
constexpr int kMaxListingPages = 100;

// SHA-256 through OpenSSL, which uses the processor's SHA instructions: several times faster than
// QCryptographicHash on large model files, and the hashing runs on the main thread.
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

bool isSymLinkNoFollow(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Creates `relativeDir` below `root` one component at a time, refusing any component that exists
// as a link or as something other than a folder.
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
            throw ModelHubError::fileSystem(QStringLiteral("Could not create the folder %1 (%2).")
                                                .arg(current, QString::fromLocal8Bit(std::strerror(errno))));
        if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw ModelHubError::unsafePath(relativeDir);
    }
}

QString percentEncodePath(const QString& path)
{
    QStringList segments = path.split(QLatin1Char('/'));
    for (QString& segment : segments)
        segment = QString::fromLatin1(QUrl::toPercentEncoding(segment));
    return segments.join(QLatin1Char('/'));
}

// rel="next" of a Link header, as the hub pages long listings.
std::optional<QUrl> nextPage(const QByteArray& linkHeader)
{
    static const QRegularExpression link(QStringLiteral("<([^>]+)>\\s*;\\s*rel=\"?next\"?"));
    const QRegularExpressionMatch match = link.match(QString::fromLatin1(linkHeader));
    if (!match.hasMatch())
        return std::nullopt;
    return QUrl(match.captured(1));
}

} // namespace

ModelHubError ModelHubError::invalidRepository(const QString& repo)
{
    return { Case::invalidRepository, QStringLiteral("\"%1\" is not a valid model repository.").arg(repo) };
}
ModelHubError ModelHubError::unsafePath(const QString& path)
{
    return { Case::unsafePath,
        QStringLiteral(
            "The model hub listed a file with an unsafe name (\"%1\"); nothing was written for it.")
            .arg(path) };
}
ModelHubError ModelHubError::httpStatus(int status)
{
    return { Case::httpStatus, QStringLiteral("The model hub answered with HTTP %1.").arg(status) };
}
ModelHubError ModelHubError::transport(const QString& description)
{
    return { Case::transport, QStringLiteral("Could not reach the model hub: %1").arg(description) };
}
ModelHubError ModelHubError::sizeMismatch(const QString& path, qint64 expected, qint64 received)
{
    return { Case::sizeMismatch,
        QStringLiteral("The download of %1 was incomplete (%2 of %3 bytes); it was discarded.")
            .arg(path)
            .arg(received)
            .arg(expected) };
}
ModelHubError ModelHubError::checksumMismatch(const QString& path)
{
    return { Case::checksumMismatch,
        QStringLiteral("The download of %1 did not match its checksum; it was discarded.").arg(path) };
}
ModelHubError ModelHubError::fileSystem(const QString& description)
{
    return { Case::fileSystem, description };
}
ModelHubError ModelHubError::cancelled()
{
    return { Case::cancelled, QStringLiteral("The download was cancelled.") };
}
ModelHubError ModelHubError::invalidListing(const QString& description)
{
    return { Case::invalidListing,
        QStringLiteral("The model hub's file list could not be read: %1").arg(description) };
}

ModelHubError ModelHubError::incompleteModel(const QString& repo)
{
    return { Case::incompleteModel,
        QStringLiteral("The model hub has no complete model in %1 (it needs config.json and every part of "
                       "its weights); nothing usable was downloaded.")
            .arg(repo) };
}

ModelHubClient::ModelHubClient(QObject* parent)
    : ModelHubClient(Configuration(), parent)
{
}

ModelHubClient::ModelHubClient(Configuration configuration, QObject* parent)
    : QObject(parent)
    , m_configuration(std::move(configuration))
    , m_session(new QNetworkAccessManager(this))
{
    if (m_configuration.cacheDirectory.isEmpty())
        m_configuration.cacheDirectory = paths::dataDirectory() + QStringLiteral("/LLMModels");
    m_session->setCookieJar(nullptr);
}

ModelHubClient::~ModelHubClient()
{
    http::cancelAll(*m_session);
}

bool ModelHubClient::isValidRepositoryId(const QString& repo)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,95}/[A-Za-z0-9][A-Za-z0-9._-]{0,95}$"));
    return pattern.match(repo).hasMatch() && !repo.contains(QStringLiteral(".."));
}

bool ModelHubClient::matchesGlob(const QString& path, const QString& glob)
{
    // Iterative wildcard match with backtracking on the last "*".
    qsizetype p = 0, g = 0, star = -1, mark = 0;
    while (p < path.size()) {
        if (g < glob.size() && (glob[g] == QLatin1Char('?') || glob[g] == path[p])) {
            ++p;
            ++g;
        } else if (g < glob.size() && glob[g] == QLatin1Char('*')) {
            star = g++;
            mark = p;
        } else if (star >= 0) {
            g = star + 1;
            p = ++mark;
        } else {
            return false;
        }
    }
    while (g < glob.size() && glob[g] == QLatin1Char('*'))
        ++g;
    return g == glob.size();
}

QString ModelHubClient::localFolder(const QString& repo) const
{
    if (!isValidRepositoryId(repo))
        return {};
    return m_configuration.cacheDirectory + QStringLiteral("/models--")
        + QString(repo).replace(QLatin1Char('/'), QStringLiteral("--"));
}

QString ModelHubClient::destinationPath(const QString& repo, const QString& relativePath) const
{
    const QString folder = localFolder(repo);
    if (folder.isEmpty())
        throw ModelHubError::invalidRepository(repo);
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

QUrl ModelHubClient::apiUrl(const QString& repo, const QString& revision) const
{
    QUrl url(m_configuration.endpoint + QStringLiteral("/api/models/") + repo + QStringLiteral("/tree/")
        + QString::fromLatin1(QUrl::toPercentEncoding(revision)) + QStringLiteral("?recursive=true"));
    return url;
}

QUrl ModelHubClient::fileUrl(const QString& repo, const QString& revision, const QString& path) const
{
    return QUrl(m_configuration.endpoint + QLatin1Char('/') + repo + QStringLiteral("/resolve/")
        + QString::fromLatin1(QUrl::toPercentEncoding(revision)) + QLatin1Char('/')
        + percentEncodePath(path));
}

QCoro::Task<QList<HubFile>> ModelHubClient::listFiles(QString repo, QString revision, QStringList globs)
{
    if (!isValidRepositoryId(repo))
        throw ModelHubError::invalidRepository(repo);
    QUrl url = apiUrl(repo, revision);
    const QUrl first = url;
    QList<HubFile> files;
    for (int page = 0; page < kMaxListingPages; ++page) {
        if (!http::isAcceptableServiceUrl(url) || url.host() != first.host() || url.port() != first.port())
            throw ModelHubError::invalidListing(QStringLiteral("the hub's address must use https"));
        QNetworkRequest request(url);
        request.setRawHeader("Accept", "application/json");
        auto sending
            = http::send(*m_session, request, "GET", {}, m_configuration.listingTimeouts, kMaxListingBytes);
        http::Outcome outcome = co_await std::move(sending);
        if (!outcome.response) {
            if (outcome.failure.kind == http::TransportFailure::Kind::cancelled)
                throw ModelHubError::cancelled();
            throw ModelHubError::transport(outcome.failure.description);
        }
        if (outcome.response->status != 200)
            throw ModelHubError::httpStatus(outcome.response->status);

        QJsonArray entries;
        try {
            entries = json::parseArray(outcome.response->body);
            for (int i = 0; i < entries.size(); ++i) {
                const QString at = QStringLiteral("[%1]").arg(i);
                const QJsonObject entry = json::elementObject(entries.at(i), at);
                if (json::requiredString(entry, QStringLiteral("type"), at) != QLatin1String("file"))
                    continue;
                HubFile file;
                file.path = json::requiredString(entry, QStringLiteral("path"), at);
                file.size = json::optionalInteger(entry, QStringLiteral("size"), at);
                if (auto lfs = json::optionalObject(entry, QStringLiteral("lfs"), at)) {
                    if (auto lfsSize
                        = json::optionalInteger(*lfs, QStringLiteral("size"), at + QStringLiteral(".lfs")))
                        file.size = lfsSize;
                    if (auto oid
                        = json::optionalString(*lfs, QStringLiteral("oid"), at + QStringLiteral(".lfs"))) {
                        static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
                        if (hex.match(*oid).hasMatch())
                            file.sha256 = oid->toLatin1();
                    }
                }
                if (file.size && *file.size < 0)
                    throw JSONDecodingError(at + QStringLiteral(".size is negative"));
                bool wanted = globs.isEmpty();
                for (const QString& glob : globs)
                    wanted = wanted || matchesGlob(file.path, glob);
                if (wanted) {
                    destinationPath(repo, file.path); // refuse unsafe names before anything is fetched
                    files.append(std::move(file));
                }
            }
        } catch (const JSONDecodingError& error) {
            throw ModelHubError::invalidListing(error.errorDescription());
        }
        const std::optional<QUrl> next = nextPage(outcome.response->header("Link"));
        if (!next)
            co_return files;
        url = first.resolved(*next);
    }
    throw ModelHubError::invalidListing(QStringLiteral("too many pages"));
}

QCoro::Task<void> ModelHubClient::downloadFile(
    QString repo, QString revision, HubFile file, Progress progress, std::stop_token stop)
{
    const QString folder = localFolder(repo);
    const QString destination = destinationPath(repo, file.path);
    const QString relativeDir
        = QFileInfo(file.path).path() == QLatin1String(".") ? QString() : QFileInfo(file.path).path();

    if (!paths::ensureDirectory(m_configuration.cacheDirectory))
        throw ModelHubError::fileSystem(
            QStringLiteral("Could not create the model folder %1.").arg(m_configuration.cacheDirectory));
    if (isSymLinkNoFollow(folder))
        throw ModelHubError::unsafePath(folder);
    ensureSafeDirectory(m_configuration.cacheDirectory, QFileInfo(folder).fileName());
    ensureSafeDirectory(folder, relativeDir);

    // Already complete from an earlier download.
    struct stat st;
    if (file.size && ::lstat(QFile::encodeName(destination).constData(), &st) == 0 && S_ISREG(st.st_mode)
        && st.st_size == *file.size) {
        if (progress)
            progress(1.0);
        co_return;
    }

    const QUrl url = fileUrl(repo, revision, file.path);
    if (!http::isAcceptableServiceUrl(url))
        throw ModelHubError::transport(QStringLiteral("the hub's address must use https"));

    // The hidden temporary name never ends in a name the model loader looks for.
    const QString temporary = QFileInfo(destination).path() + QStringLiteral("/.")
        + QFileInfo(destination).fileName() + QStringLiteral(".incomplete-")
        + QString::number(QRandomGenerator::global()->generate64(), 16);
    QFile out(temporary);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw ModelHubError::fileSystem(
            QStringLiteral("Could not write %1: %2").arg(temporary, out.errorString()));
    struct Cleanup
    {
        QFile& file;
        std::shared_ptr<QSet<QString>> active;
        QString path;
        bool keep = false;
        ~Cleanup()
        {
            active->remove(path);
            if (!keep) {
                file.close();
                file.remove();
            }
        }
    } cleanup { out, m_activeTemporaries, temporary };
    m_activeTemporaries->insert(temporary);

    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    request.setTransferTimeout(int(m_configuration.downloadStallTimeout.count()));
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);

    QPointer<QNetworkReply> reply = m_session->get(request);
    // Bounded buffering: the reply holds at most this much before we drain it to disk.
    reply->setReadBufferSize(m_configuration.readBufferBytes);

    Sha256 hash;
    qint64 received = 0;
    std::optional<QString> writeError;
    auto cancelled = std::make_shared<bool>(false);
    QByteArray chunk(
        int(std::min<qint64>(m_configuration.readBufferBytes, 4 * 1024 * 1024)), Qt::Uninitialized);
    const qint64 expected = file.size.value_or(-1);

    auto drain = [&] {
        while (reply && reply->bytesAvailable() > 0 && !writeError) {
            const qint64 n = reply->read(chunk.data(), chunk.size());
            if (n <= 0)
                break;
            if (out.write(chunk.constData(), n) != n) {
                writeError = out.errorString();
                reply->abort();
                break;
            }
            if (file.sha256)
                hash.addData(chunk.constData(), n);
            received += n;
            // A peer that sends more than it announced is cut off at once.
            if (expected >= 0 && received > expected) {
                reply->abort();
                break;
            }
        }
        if (progress && expected > 0)
            progress(std::min(1.0, double(received) / double(expected)));
    };
    QObject::connect(reply, &QNetworkReply::readyRead, reply, drain);

    std::optional<std::stop_callback<std::function<void()>>> onStop;
    if (stop.stop_possible()) {
        onStop.emplace(stop, std::function<void()>([reply, cancelled] {
            QMetaObject::invokeMethod(
                reply,
                [reply, cancelled] {
                    *cancelled = true;
                    if (reply)
                        reply->abort();
                },
                Qt::QueuedConnection);
        }));
    }

    co_await http::ReplyFinished(reply.data());
    onStop.reset();
    if (!reply)
        throw ModelHubError::cancelled();
    drain();
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owner(reply.data(), [](QNetworkReply* r) {
        r->disconnect();
        r->deleteLater();
    });

    if (writeError)
        throw ModelHubError::fileSystem(QStringLiteral("Could not write %1: %2").arg(file.path, *writeError));
    if (*cancelled || stop.stop_requested() || http::wasCancelled(reply))
        throw ModelHubError::cancelled();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError error = reply->error();
    if (expected >= 0 && received > expected)
        throw ModelHubError::sizeMismatch(file.path, expected, received);
    if (status != 0 && status != 200)
        throw ModelHubError::httpStatus(status);
    if (error != QNetworkReply::NoError) {
        if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError)
            throw ModelHubError::transport(QStringLiteral("The download stalled and timed out."));
        throw ModelHubError::transport(reply->errorString());
    }
    const QVariant contentLength = reply->header(QNetworkRequest::ContentLengthHeader);
    if (contentLength.isValid() && contentLength.toLongLong() != received)
        throw ModelHubError::sizeMismatch(file.path, contentLength.toLongLong(), received);
    if (expected >= 0 && received != expected)
        throw ModelHubError::sizeMismatch(file.path, expected, received);
    if (file.sha256 && hash.hexResult() != *file.sha256)
        throw ModelHubError::checksumMismatch(file.path);

    if (!out.flush() || ::fsync(out.handle()) != 0)
        throw ModelHubError::fileSystem(
            QStringLiteral("Could not write %1: %2").arg(file.path, out.errorString()));
    out.close();
    // rename() replaces the destination itself, never what a link there points to.
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(destination).constData()) != 0)
        throw ModelHubError::fileSystem(QStringLiteral("Could not move %1 into place: %2")
                                            .arg(file.path, QString::fromLocal8Bit(std::strerror(errno))));
    cleanup.keep = true;
    if (progress)
        progress(1.0);
    co_return;
}

void ModelHubClient::removeStaleTemporaryFiles(const QString& repo)
{
    const QString folder = localFolder(repo);
    if (folder.isEmpty() || isSymLinkNoFollow(folder))
        return;
    QDirIterator it(folder, { QStringLiteral(".*.incomplete-*") }, QDir::Files | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!m_activeTemporaries->contains(path))
            QFile::remove(path);
    }
}

QCoro::Task<QString> ModelHubClient::downloadSnapshot(QString repo, QString revision, QStringList globs,
    Progress progress, std::stop_token stop, QStringList fetchLast)
{
    auto pending = listFiles(repo, revision, globs);
    QList<HubFile> files = co_await std::move(pending);
    std::stable_partition(
        files.begin(), files.end(), [&](const HubFile& file) { return !fetchLast.contains(file.path); });
    qint64 total = 0;
    for (const HubFile& file : files)
        total += file.size.value_or(0);
    qCInfo(hubLog) << "Snapshot of" << repo << "at" << revision << ":" << files.size() << "files," << total
                   << "bytes";

    // Weighted by bytes; by file count when nothing announces a size (a total of 0 must not divide).
    qint64 done = 0;
    for (int i = 0; i < files.size(); ++i) {
        const HubFile& file = files.at(i);
        const qint64 size = file.size.value_or(0);
        auto report = [&, i, size](double fraction) {
            if (!progress)
                return;
            const double value = total > 0 ? (double(done) + fraction * double(size)) / double(total)
                                           : (double(i) + fraction) / double(files.size());
            progress(std::clamp(value, 0.0, 1.0));
        };
        auto pending2 = downloadFile(repo, revision, file, report, stop);
        co_await std::move(pending2);
        done += size;
    }
    if (progress)
        progress(1.0);
    co_return localFolder(repo);
}

} // namespace velquin
