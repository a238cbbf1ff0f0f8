#pragma once

#include "Transcription/OpenAITranscriptionAPI.h"
#include "Transcription/RemoteTranscription.h"
#include "Transcription/TranscriptionEngine.h"

#include <QList>
#include <QMap>

#include <optional>
#include <stop_token>

namespace velquin {

// The engine of one cloud model: the recording is cut into blocks at quiet points, each block
// encoded as a small AAC file in a private temporary folder, the blocks uploaded a few at a time,
// and the answers joined on the recording's timeline. Decoding and encoding go block by block, so
// memory stays small whatever the length. Main thread.
class RemoteTranscriptionEngine final : public TranscriptionEngine
{
public:
    static RemoteTranscriptionEngine& voxtralSmallTranscribe();
    static RemoteTranscriptionEngine& gpt4oTranscribeDiarize();
    static RemoteTranscriptionEngine& gptTranscribe();

    // `api` null: the shared client.
    explicit RemoteTranscriptionEngine(
        const RemoteTranscriptionModel& model, OpenAITranscriptionAPI* api = nullptr);

    const RemoteTranscriptionModel& model() const { return m_model; }
    QString modelName() const override { return m_model.key(); }
    QString displayName() const override { return m_model.displayName; }
    int approxSizeMB() const override { return 0; }
    ModelInfo modelInfo() const override;
    bool isRemote() const override { return true; }

    QCoro::Task<void> download(ProgressCallback progress, std::stop_token stop = {}) override;
    void deleteModelFiles() override { }
    QCoro::Task<void> load() override;
    QCoro::Task<void> unload() override;
    QCoro::Task<EngineTranscript> transcribe(
        QString audioPath, ProgressCallback progress, std::stop_token stop = {}) override;

    // Verifies the key (trimmed) with the provider and stores it; nothing is stored when the check
    // fails. Throws RemoteTranscriptionError, RemoteTransferError or KeychainError.
    QCoro::Task<void> saveAPIKey(QString key);

    bool isLoaded() const { return m_loaded; }

    struct Block
    {
        int index = 0;
        double offset = 0; // seconds from the start of the recording
        double duration = 0;
        QString file; // the encoded block, in the job's private folder
        qint64 bytes = 0;
    };
    struct PreparedBlocks
    {
        QList<Block> blocks;
        double seconds = 0; // length of the recording
    };

    // Decodes the recording piece by piece, cuts it at quiet points and encodes each block as
    // "block<i>.m4a" in `folder`. Never holds more than about one search window of samples.
    // Throws the reader's or the encoder's error, or CancellationError.
    static PreparedBlocks prepareBlocks(
        const QString& audioPath, double maxBlockSeconds, const QString& folder, std::stop_token stop = {});

    static EngineTranscript mergeBlockTranscripts(const QMap<int, RemoteBlockTranscript>& transcripts,
        const QList<Block>& blocks, RemoteTranscriptionModel::Output output);

    // Prefix of the private per-job folders.
    static QString uploadFolderPrefix() { return QStringLiteral("VelquinUpload-"); }
    // Removes the upload folders that jobs killed before their end left in `base` (the private
    // temporary folder when not given); a folder a running job holds is never touched. Called once
    // at start, beside the recovery of partial recordings. Returns how many were removed.
    static int removeAbandonedUploadFolders(std::optional<QString> base = std::nullopt);

private:
    // The stored key, read in the background; throws missingAPIKey or the keychain's error.
    QCoro::Task<QString> readAPIKey() const;
    OpenAITranscriptionAPI& api() const { return m_api ? *m_api : OpenAITranscriptionAPI::shared(); }

    const RemoteTranscriptionModel m_model;
    OpenAITranscriptionAPI* m_api;
    bool m_loaded = false;
};

} // namespace velquin
