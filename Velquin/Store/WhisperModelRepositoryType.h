#pragma once

#include "Platform/Error.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace velquin {

// Value copy of a WhisperModel row.
struct WhisperModelData {
    QString name;
    bool isDownloaded = false;
    bool isSelected = false;
    std::optional<QDateTime> downloadedAt;
    std::optional<qint64> fileSizeInMB;
    std::optional<QString> variant;

    friend bool operator==(const WhisperModelData&, const WhisperModelData&) = default;
};

class WhisperModelRepositoryError : public Error
{
public:
    enum class Case { modelNotFound, modelNotDownloaded };
    static WhisperModelRepositoryError modelNotFound(const QString& name)
    {
        return { Case::modelNotFound, QStringLiteral("Model '") + name + QStringLiteral("' not found") };
    }
    static WhisperModelRepositoryError modelNotDownloaded(const QString& name)
    {
        return { Case::modelNotDownloaded, QStringLiteral("Model '") + name + QStringLiteral("' is not downloaded") };
    }
    Case errorCase() const { return m_case; }

private:
    WhisperModelRepositoryError(Case c, QString text)
        : Error(std::move(text))
        , m_case(c)
    {
    }
    Case m_case;
};

// Transcription-model records by name. Runs on the main thread; store failures are thrown unchanged
// (StoreError). A failed operation leaves the stored state as it was.
class WhisperModelRepositoryType
{
public:
    virtual ~WhisperModelRepositoryType() = default;

    virtual QCoro::Task<QList<WhisperModelData>> fetchAllModels() = 0;
    virtual QCoro::Task<QList<WhisperModelData>> fetchDownloadedModels() = 0;
    virtual QCoro::Task<std::optional<WhisperModelData>> fetchSelectedModel() = 0;
    virtual QCoro::Task<void> deleteModel(QString name) = 0;
    virtual QCoro::Task<void> selectModel(QString name) = 0;
    virtual QCoro::Task<void> markDownloaded(QString name, std::optional<qint64> fileSizeInMB = std::nullopt) = 0;
};

} // namespace velquin
