#pragma once

#include "ModelHub/ModelHubClient.h"

#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>
#include <stop_token>

namespace velquin {

// The files of the on-device models: whether a model is downloaded, the list of downloaded
// catalogue models, deleting one, and downloading one with size-weighted progress. Each model
// lives in its hub repository's cache folder.
class MLXModelFiles
{
public:
    struct RemoteFile
    {
        QString name;
        qint64 size = 0; // bytes; a filled-in mean when the hub announced none
        HubFile hubFile;
    };

    // "*.safetensors", "*.json", "*.jinja", "*.txt", "*.model"
    static const QStringList& modelFilePatterns();
    // Whether `folder` holds a whole model: "config.json" and every part of its weights (each
    // file the safetensors index names; without an index, every part a sharded name counts, or a
    // single .safetensors file).
    static bool isCompleteModelFolder(const QString& folder);

    explicit MLXModelFiles(ModelHubClient& hub)
        : m_hub(hub)
    {
    }

    ModelHubClient& hub() { return m_hub; }
    QString localFolder(const QString& modelID) const { return m_hub.localFolder(modelID); }
    bool isDownloaded(const QString& modelID) const;
    QStringList downloadedModelIDs() const;
    // Removes the model's folder (a link in its place is removed itself, never what it points to).
    void deleteModel(const QString& id);
    QCoro::Task<QList<RemoteFile>> remoteFiles(QString modelID);
    // Removes what downloads of catalogue models that were killed left behind (hidden partial
    // files, possibly gigabytes each); files of downloads under way are kept.
    void removeStaleTemporaryFiles();
    // Fetches every model file, "config.json" last; fails with ModelHubError::incompleteModel
    // when what arrived is not a whole model.
    QCoro::Task<void> download(
        QString modelID, std::function<void(double)> progress, std::stop_token stop = {});

private:
    void ensureDownloaded(const QString& modelID) const;

    ModelHubClient& m_hub;
};

// How the runtime fetches files it finds missing: a snapshot of the repository at "main" limited
// to the requested patterns, "config.json" last, with the hub client's progress passed on.
class ModelSnapshotDownloader
{
public:
    explicit ModelSnapshotDownloader(ModelHubClient& hub)
        : m_hub(hub)
    {
    }
    // Where the repository's files are (whether or not they exist yet).
    QString localFolder(const QString& repositoryId) const { return m_hub.localFolder(repositoryId); }
    // Returns the local folder.
    QCoro::Task<QString> downloadSnapshot(
        QString repositoryId, QStringList patterns, std::function<void(double)> progress);

private:
    ModelHubClient& m_hub;
};

} // namespace velquin
