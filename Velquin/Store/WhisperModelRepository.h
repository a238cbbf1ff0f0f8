#pragma once

#include "Store/CoreDataManagerType.h"
#include "Store/Entities.h"
#include "Store/WhisperModelRepositoryType.h"

#include <functional>

namespace velquin {

// Transcription-model records by name, on the main thread's connection. Each operation is one
// transaction: a selection that fails (no downloaded row of that name, or a failed save) keeps the
// model that was selected before.
class WhisperModelRepository final : public WhisperModelRepositoryType
{
public:
    using Clock = std::function<QDateTime()>;

    explicit WhisperModelRepository(CoreDataManagerType& coreDataManager, Clock clock = {});

    QCoro::Task<QList<WhisperModelData>> fetchAllModels() override;
    QCoro::Task<QList<WhisperModelData>> fetchDownloadedModels() override;
    QCoro::Task<std::optional<WhisperModelData>> fetchSelectedModel() override;
    QCoro::Task<void> deleteModel(QString name) override;
    QCoro::Task<void> selectModel(QString name) override;
    QCoro::Task<void> markDownloaded(
        QString name, std::optional<qint64> fileSizeInMB = std::nullopt) override;

    static WhisperModelData fromRow(const WhisperModel& row);

private:
    CoreDataManagerType& m_coreDataManager;
    Clock m_clock;
};

} // namespace velquin
