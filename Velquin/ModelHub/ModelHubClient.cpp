#include "ModelHub/ModelHubClient.h"

#include "ModelHub/ModelCacheFolder.h"
#include "Platform/Async.h"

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

#include <algorithm>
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
constexpr int kMaxRedirects = 5;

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

QCoro::Task<void> ModelHubClient::inBackground(std::function<void()> work)
{
    auto running = async::runInBackground(std::move(work));
    co_await std::move(running);
}

ModelHubClient::Configuration ModelHubClient::configurationFor(const QString& cacheDirectory, const QString& endpoint)
{
    Configuration configuration;
    if (!endpoint.isEmpty())
        configuration.endpoint = endpoint;
    configuration.cacheDirectory = cacheDirectory;
    return configuration;
}

ModelHubClient::ModelHubClient(Configuration configuration, QObject* parent)
    : QObject(parent)
    , m_configuration(std::move(configuration))
    , m_session(new QNetworkAccessManager(this))
{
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
    // Without a cache folder nothing has a place: every repository is refused as if invalid.
    if (m_configuration.cacheDirectory.isEmpty() || !isValidRepositoryId(repo))
        return {};
    return m_configuration.cacheDirectory + QStringLiteral("/models--")
        + QString(repo).replace(QLatin1Char('/'), QStringLiteral("--"));
}

QString ModelHubClient::destinationPath(const QString& repo, const QString& relativePath) const
{
    const QString folder = localFolder(repo);
    if (folder.isEmpty())
        throw ModelHubError::invalidRepository(repo);
    return cachefolder::destinationPath(folder, relativePath);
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

QCoro::Task<QList<HubFile>> ModelHubClient::listFiles(
    QString repo, QString revision, QStringList globs, std::stop_token stop)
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
        auto sending = http::send(
            *m_session, request, "GET", {}, m_configuration.listingTimeouts, kMaxListingBytes, stop);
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
    cachefolder::ensureSafeDirectories(m_configuration.cacheDirectory, folder, relativeDir);

    // Already complete from an earlier download: of the listed size and, when the hub gives a
    // hash, of that hash (a changed file can keep its size).
    if (file.size && cachefolder::isRegularFileOfSize(destination, *file.size)) {
        bool current = true;
        if (file.sha256) {
            auto matches = std::make_shared<bool>(false);
            auto checking = m_configuration.diskWork([matches, destination, sha256 = *file.sha256, stop] {
                *matches = cachefolder::hasSha256(destination, sha256, stop);
            });
            co_await std::move(checking);
            current = *matches;
            if (!current)
                qCInfo(hubLog) << "Fetching" << file.path << "again: its hash changed on the hub";
        }
        if (current) {
            if (progress)
                progress(1.0);
            co_return;
        }
    }

    const QUrl url = fileUrl(repo, revision, file.path);
    if (!http::isAcceptableServiceUrl(url))
        throw ModelHubError::transport(QStringLiteral("the hub's address must use https"));

    // Shared with the disk work on the worker thread, which may end after this coroutine.
    auto staged = std::make_shared<cachefolder::StagedFile>(
        destination, file.path, m_activeTemporaries, file.sha256.has_value());

    // The reply is aborted and released on every way out, a failed write included.
    struct ReplyOwner
    {
        QPointer<QNetworkReply> reply;
        void release()
        {
            if (!reply)
                return;
            reply->disconnect();
            if (reply->isRunning())
                reply->abort();
            reply->deleteLater();
            reply = nullptr;
        }
        ~ReplyOwner() { release(); }
    } owner;

    // Redirects are followed here, one request per hop, rather than inside the reply: the reply
    // then holds only the final answer's headers, never a length left over from a redirect (an
    // empty redirect to the content host would otherwise say the file has 0 bytes).
    auto cancelled = std::make_shared<bool>(false);
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    QPointer<QNetworkReply> reply;
    QUrl current = url;
    for (int hops = 0;; ++hops) {
        QNetworkRequest request(current);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setTransferTimeout(int(m_configuration.downloadStallTimeout.count()));
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);

        onStop.reset();
        owner.release();
        reply = m_session->get(request);
        owner.reply = reply;
        // Bounded buffering: while a chunk is being written the reply holds at most this much, and
        // then stops reading from the network until we take more.
        reply->setReadBufferSize(m_configuration.readBufferBytes);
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

        // The status comes before any byte of the body.
        while (reply && !reply->isFinished()
            && !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
            co_await http::ReplyActivity(reply.data());
        if (!reply)
            throw ModelHubError::cancelled();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const bool redirect
            = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (!redirect || *cancelled)
            break;
        const QUrl next = current.resolved(QUrl::fromEncoded(reply->rawHeader("Location").trimmed()));
        if (hops >= kMaxRedirects)
            throw ModelHubError::transport(QStringLiteral("The download was redirected too many times."));
        // Never from https to plain http; plain http only on this computer (the tests' peers).
        if (!next.isValid() || !http::isAcceptableServiceUrl(next)
            || (current.scheme() == QLatin1String("https") && next.scheme() != QLatin1String("https")))
            throw ModelHubError::transport(
                QStringLiteral("The download was redirected to an address that is not secure."));
        current = next;
    }

    const qint64 chunkBytes = std::min<qint64>(m_configuration.readBufferBytes, 4 * 1024 * 1024);
    const qint64 expected = file.size.value_or(-1);
    qint64 received = 0;
    bool overflow = false;
    DiskWork diskWork = m_configuration.diskWork;
    while (reply) {
        // A stop aborts the reply, which closes it: what it still counts as buffered can no longer
        // be read, and reading on would go round for ever.
        if (*cancelled || !reply->isOpen())
            break;
        if (reply->bytesAvailable() > 0) {
            const QByteArray data = reply->read(chunkBytes);
            if (data.isEmpty())
                break;
            received += data.size();
            // A peer that sends more than it announced is cut off at once.
            if (expected >= 0 && received > expected) {
                overflow = true;
                reply->abort();
                break;
            }
            // Writing and hashing happen on a worker thread; meanwhile the reply keeps buffering.
            auto writing = diskWork([staged, data] { staged->append(data); });
            co_await std::move(writing);
            if (progress && expected > 0)
                progress(std::min(1.0, double(received) / double(expected)));
            continue;
        }
        if (reply->isFinished())
            break;
        co_await http::ReplyActivity(reply.data());
    }
    onStop.reset();
    if (!reply)
        throw ModelHubError::cancelled();

    if (*cancelled || stop.stop_requested() || http::wasCancelled(reply))
        throw ModelHubError::cancelled();
    if (overflow)
        throw ModelHubError::sizeMismatch(file.path, expected, received);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError error = reply->error();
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

    // Checksum, flush and rename on the worker thread too.
    const std::optional<QByteArray> sha256 = file.sha256;
    auto committing = diskWork([staged, sha256] { staged->commit(sha256); });
    co_await std::move(committing);
    if (progress)
        progress(1.0);
}

void ModelHubClient::removeStaleTemporaryFiles(const QString& repo)
{
    cachefolder::removeStaleTemporaryFiles(localFolder(repo), *m_activeTemporaries);
}

QCoro::Task<QString> ModelHubClient::downloadSnapshot(QString repo, QString revision, QStringList globs,
    Progress progress, std::stop_token stop, QStringList fetchLast)
{
    auto pending = listFiles(repo, revision, globs, stop);
    QList<HubFile> files = co_await std::move(pending);
    std::stable_partition(
        files.begin(), files.end(), [&](const HubFile& file) { return !fetchLast.contains(file.path); });
    qCInfo(hubLog) << "Snapshot of" << repo << "at" << revision << ":" << files.size() << "files";
    auto fetching = downloadFiles(repo, revision, files, std::move(progress), stop);
    co_await std::move(fetching);
    co_return localFolder(repo);
}

QCoro::Task<void> ModelHubClient::downloadFiles(
    QString repo, QString revision, QList<HubFile> files, Progress progress, std::stop_token stop)
{
    qint64 total = 0;
    for (const HubFile& file : files)
        total += file.size.value_or(0);
    qCInfo(hubLog) << "Fetching" << files.size() << "files of" << repo << "," << total << "bytes";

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
        auto pending = downloadFile(repo, revision, file, report, stop);
        co_await std::move(pending);
        done += size;
    }
    if (progress)
        progress(1.0);
}

QCoro::Task<QString> ModelHubClient::downloadPinned(
    PinnedRepository pinned, Progress progress, std::stop_token stop)
{
    if (!pinned.isWellFormed())
        throw ModelHubError::invalidRepository(pinned.repo); // no commit, or a file without its size or hash
    removeStaleTemporaryFiles(pinned.repo);
    auto fetching = downloadFiles(pinned.repo, pinned.revision, pinned.files, std::move(progress), stop);
    co_await std::move(fetching);
    co_return localFolder(pinned.repo);
}

bool ModelHubClient::hasPinnedFiles(const PinnedRepository& pinned) const
{
    const QString folder = localFolder(pinned.repo);
    if (folder.isEmpty() || !pinned.isWellFormed())
        return false;
    // Files reach their final names only once their size and hash were checked.
    return std::all_of(pinned.files.begin(), pinned.files.end(), [&](const HubFile& file) {
        try {
            return cachefolder::isRegularFileOfSize(destinationPath(pinned.repo, file.path), *file.size);
        } catch (const ModelHubError&) {
            return false;
        }
    });
}

bool PinnedRepository::isWellFormed() const
{
    static const QRegularExpression commit(QStringLiteral("^[0-9a-f]{40}$"));
    static const QRegularExpression sha256(QStringLiteral("^[0-9a-f]{64}$"));
    if (!ModelHubClient::isValidRepositoryId(repo) || !commit.match(revision).hasMatch() || files.isEmpty())
        return false;
    return std::all_of(files.begin(), files.end(), [](const HubFile& file) {
        return file.size && *file.size >= 0 && file.sha256
            && sha256.match(QString::fromLatin1(*file.sha256)).hasMatch();
    });
}

} // namespace velquin
