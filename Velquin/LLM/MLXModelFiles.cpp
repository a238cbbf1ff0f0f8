#include "LLM/MLXModelFiles.h"

#include "Inference/ModelFolder.h"
#include "LLM/MLXModelSpec.h"
#include "Platform/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <sys/stat.h>

namespace velquin {

namespace {

const QLoggingCategory& filesLog()
{
    return logCategory("MLXModelFiles");
}

const QString kConfigFile = QStringLiteral("config.json");

} // namespace

const QStringList& MLXModelFiles::modelFilePatterns()
{
    static const QStringList patterns { QStringLiteral("*.safetensors"), QStringLiteral("*.json"),
        QStringLiteral("*.jinja"), QStringLiteral("*.txt"), QStringLiteral("*.model") };
    return patterns;
}

bool MLXModelFiles::isCompleteModelFolder(const QString& folder)
{
    return inference::isCompleteModelFolder(folder);
}

bool MLXModelFiles::isDownloaded(const QString& modelID) const
{
    return isCompleteModelFolder(localFolder(modelID));
}

QStringList MLXModelFiles::downloadedModelIDs() const
{
    QStringList ids;
    for (const MLXModelSpec& spec : MLXModelSpec::all()) {
        if (isDownloaded(spec.id))
            ids.append(spec.id);
    }
    return ids;
}

void MLXModelFiles::deleteModel(const QString& id)
{
    const QString folder = localFolder(id);
    if (folder.isEmpty())
        return;
    struct stat st;
    const QByteArray native = QFile::encodeName(folder);
    if (::lstat(native.constData(), &st) != 0)
        return;
    // A link in place of the folder is removed itself; what it points to is not ours.
    const bool removed = S_ISDIR(st.st_mode) ? QDir(folder).removeRecursively() : QFile::remove(folder);
    if (!removed)
        throw ModelHubError::fileSystem(QStringLiteral("Could not delete the model folder %1.").arg(folder));
}

QCoro::Task<QList<MLXModelFiles::RemoteFile>> MLXModelFiles::remoteFiles(QString modelID)
{
    auto listing = m_hub.listFiles(modelID, QStringLiteral("main"), modelFilePatterns());
    const QList<HubFile> listed = co_await std::move(listing);
    QList<RemoteFile> files;
    if (listed.isEmpty())
        co_return files;
    qint64 knownSum = 0;
    qint64 knownCount = 0;
    for (const HubFile& file : listed) {
        if (file.size) {
            knownSum += *file.size;
            ++knownCount;
        }
    }
    if (knownCount == 0)
        co_return files;
    const qint64 fillIn = std::max<qint64>(knownSum / knownCount, 1);
    for (const HubFile& file : listed)
        files.append({ file.path, file.size.value_or(fillIn), file });
    co_return files;
}

QCoro::Task<void> MLXModelFiles::download(
    QString modelID, std::function<void(double)> progress, std::stop_token stop)
{
    auto report = [progress](double fraction) {
        if (progress)
            progress(std::clamp(fraction, 0.0, 1.0));
    };

    // Hidden leftovers of a download that was killed count for nothing; clear them.
    m_hub.removeStaleTemporaryFiles(modelID);

    QList<RemoteFile> files;
    bool listed = true;
    try {
        auto pending = remoteFiles(modelID);
        files = co_await std::move(pending);
    } catch (const ModelHubError& error) {
        if (error.errorCase() == ModelHubError::Case::invalidRepository
            || error.errorCase() == ModelHubError::Case::unsafePath)
            throw;
        listed = false;
    }
    if (!listed || files.isEmpty()) {
        qCInfo(filesLog) << "MLX download: no size metadata, falling back to unweighted progress";
        auto snapshot = m_hub.downloadSnapshot(
            modelID, QStringLiteral("main"), modelFilePatterns(), report, stop, { kConfigFile });
        co_await std::move(snapshot);
        ensureDownloaded(modelID);
        co_return;
    }

    // "config.json" is what marks a model as downloaded: fetch it last, so that an interrupted
    // download never leaves a folder that looks complete.
    std::stable_partition(
        files.begin(), files.end(), [](const RemoteFile& file) { return file.name != kConfigFile; });

    qint64 total = 0;
    for (const RemoteFile& file : files)
        total += file.size;
    qCInfo(filesLog).noquote()
        << QStringLiteral("MLX download: %1 files, %2 MB total").arg(files.size()).arg(total / 1048576);

    // A total of zero (every announced size is 0) would divide by zero: weigh by file count then.
    qint64 done = 0;
    for (int i = 0; i < files.size(); ++i) {
        const RemoteFile& file = files.at(i);
        auto perFile = [&, i](double f) {
            if (total > 0)
                report(double(done + qint64(std::trunc(f * double(file.size)))) / double(total));
            else
                report((double(i) + f) / double(files.size()));
        };
        auto fetch = m_hub.downloadFile(modelID, QStringLiteral("main"), file.hubFile, perFile, stop);
        co_await std::move(fetch);
        done += file.size;
        report(total > 0 ? double(done) / double(total) : double(i + 1) / double(files.size()));
    }
    ensureDownloaded(modelID);
}

void MLXModelFiles::removeStaleTemporaryFiles()
{
    for (const MLXModelSpec& spec : MLXModelSpec::all())
        m_hub.removeStaleTemporaryFiles(spec.id);
}

void MLXModelFiles::ensureDownloaded(const QString& modelID) const
{
    // A repository without the files a model needs (renamed, emptied, or listing none that match)
    // gives a download that fetched nothing usable: say so rather than report a finished download
    // of a model that can never be selected.
    if (!isDownloaded(modelID))
        throw ModelHubError::incompleteModel(modelID);
}

QCoro::Task<QString> ModelSnapshotDownloader::downloadSnapshot(
    QString repositoryId, QStringList patterns, std::function<void(double)> progress)
{
    // Arguments are built outside the co_await expression: g++ 12 may destroy temporaries there twice.
    auto task = m_hub.downloadSnapshot(
        repositoryId, QStringLiteral("main"), patterns, std::move(progress), {}, { kConfigFile });
    co_return co_await std::move(task);
}

} // namespace velquin
