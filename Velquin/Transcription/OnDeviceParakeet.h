#pragma once

#include "ModelHub/ModelHubClient.h"
#include "Transcription/ParakeetLibrary.h"

#include <QString>

namespace velquin {

// The Parakeet TDT 0.6B v3 recogniser on our inference stack: its files fetched from a pinned hub
// repository into its own models folder, each checked against its pinned size and hash; a manager
// per load that transcribes a file on a worker thread with progress.
class OnDeviceParakeetLibrary final : public ParakeetLibrary
{
public:
    // The repository the model comes from: safetensors and config.json only (nothing that can carry
    // code), at a fixed commit, every file with its size and SHA-256.
    static const PinnedRepository& pinnedModel();

    // `cacheDirectory` empty: the default models folder; `hubEndpoint` empty: the public hub;
    // `pinned` null: pinnedModel(). Tests put their own peer and model in place.
    explicit OnDeviceParakeetLibrary(
        QString cacheDirectory = {}, QString hubEndpoint = {}, const PinnedRepository* pinned = nullptr);

    // <Application Support>/Velquin/Models/parakeet
    static QString defaultCacheDirectory();

    bool isAvailable() const override { return true; }
    QString defaultModelsFolder() const override;
    QCoro::Task<QString> downloadModels(ProgressCallback progress, std::stop_token stop = {}) override;
    QCoro::Task<std::shared_ptr<ParakeetManager>> loadManager(QString modelsFolder) override;

private:
    ModelHubClient::Configuration hubConfiguration() const;

    QString m_cacheDirectory;
    QString m_hubEndpoint;
    const PinnedRepository* m_pinned;
};

} // namespace velquin
