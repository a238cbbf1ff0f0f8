#pragma once

// Fakes for the logic above the engines: the model records, engines, the Whisper backend and the
// speaker step, each recording what was asked of it.

#include "Store/WhisperModelRepositoryType.h"
#include "Transcription/SpeakerDiarizing.h"
#include "Transcription/TranscriptionEngine.h"
#include "Transcription/TranscriptionError.h"
#include "Transcription/WhisperRecognizer.h"

#include <QCoroTimer>
#include <QStringList>
#include <QTimer>

#include <atomic>

namespace velquin::test {

class FakeWhisperModelRepository : public WhisperModelRepositoryType
{
public:
    QList<WhisperModelData> rows; // kept in name order by the fetches
    bool failMarkDownloaded = false;
    QStringList calls;

    void add(const QString& name, bool downloaded, bool selected = false)
    {
        WhisperModelData row;
        row.name = name;
        row.isDownloaded = downloaded;
        row.isSelected = selected;
        rows.append(row);
    }

    QCoro::Task<QList<WhisperModelData>> fetchAllModels() override { co_return sorted(); }
    QCoro::Task<QList<WhisperModelData>> fetchDownloadedModels() override
    {
        QList<WhisperModelData> result;
        for (const auto& row : sorted())
            if (row.isDownloaded)
                result.append(row);
        co_return result;
    }
    QCoro::Task<std::optional<WhisperModelData>> fetchSelectedModel() override
    {
        for (const auto& row : rows)
            if (row.isSelected)
                co_return row;
        co_return std::nullopt;
    }
    QCoro::Task<void> deleteModel(QString name) override
    {
        calls << QStringLiteral("delete ") + name;
        for (int i = 0; i < rows.size(); ++i)
            if (rows[i].name == name) {
                rows.removeAt(i);
                co_return;
            }
        throw WhisperModelRepositoryError::modelNotFound(name);
    }
    QCoro::Task<void> selectModel(QString name) override
    {
        calls << QStringLiteral("select ") + name;
        for (auto& row : rows)
            row.isSelected = row.name == name;
        co_return;
    }
    QCoro::Task<void> markDownloaded(QString name, std::optional<qint64> size) override
    {
        calls << QStringLiteral("mark %1 %2").arg(name, size ? QString::number(*size) : QStringLiteral("-"));
        if (failMarkDownloaded)
            throw Error(QStringLiteral("disk full"));
        for (auto& row : rows)
            if (row.name == name) {
                row.isDownloaded = true;
                row.fileSizeInMB = size;
            }
        co_return;
    }
    void clearSelection()
    {
        for (auto& row : rows)
            row.isSelected = false;
    }

private:
    QList<WhisperModelData> sorted() const
    {
        QList<WhisperModelData> copy = rows;
        std::sort(copy.begin(), copy.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        return copy;
    }
};

class FakeEngine : public TranscriptionEngine
{
public:
    FakeEngine(QString name, bool remote = false, bool available = true)
        : m_name(std::move(name))
        , m_remote(remote)
        , m_available(available)
    {
    }
    QString modelName() const override { return m_name; }
    QString displayName() const override { return m_name; }
    int approxSizeMB() const override { return 123; }
    ModelInfo modelInfo() const override { return {}; }
    bool isRemote() const override { return m_remote; }
    bool isAvailable() const override { return m_available; }
    QCoro::Task<void> download(ProgressCallback, std::stop_token) override { co_return; }
    void deleteModelFiles() override { }
    QCoro::Task<void> load() override
    {
        ++loadCalls;
        if (failLoad)
            throw Error(QStringLiteral("no weights"));
        loaded = true;
        co_return;
    }
    QCoro::Task<void> unload() override
    {
        ++unloadCalls;
        loaded = false;
        co_return;
    }
    QCoro::Task<EngineTranscript> transcribe(QString, ProgressCallback progress, std::stop_token) override
    {
        ++transcribeCalls;
        if (progress)
            progress(0.5);
        co_return EngineTranscript(answer); // a copy: QCoro moves from what it returns
    }

    bool failLoad = false;
    bool loaded = false;
    int loadCalls = 0;
    int unloadCalls = 0;
    int transcribeCalls = 0;
    EngineTranscript answer;

private:
    QString m_name;
    bool m_remote;
    bool m_available;
};

class FakeRecognizer : public WhisperRecognizer
{
public:
    QCoro::Task<QList<TranscriptionResult>> transcribe(
        QString, WhisperDecodingOptions options, std::stop_token) override
    {
        lastOptions = options;
        // Works for a while, moving its fraction on.
        for (int i = 1; i <= steps; ++i) {
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(100);
            co_await timer;
            fraction = double(i) / steps;
        }
        if (fail)
            throw Error(QStringLiteral("decoder exploded"));
        TranscriptionResult record;
        record.text = QStringLiteral(" whisper words ");
        co_return QList<TranscriptionResult> { record };
    }
    double fractionCompleted() const override { return fraction; }

    std::atomic<double> fraction { 0 };
    int steps = 6;
    bool fail = false;
    WhisperDecodingOptions lastOptions;
};

class FakeWhisperBackend : public WhisperBackend
{
public:
    bool isAvailable() const override { return available; }
    QString defaultModelRepository() const override { return QStringLiteral("whisper-repo"); }
    QCoro::Task<QString> downloadModel(
        QString name, QString repository, QString revision, std::stop_token, ProgressCallback) override
    {
        downloads << name + QLatin1Char('@') + repository + QLatin1Char('@') + revision;
        if (failDownload)
            throw Error(QStringLiteral("hub unreachable"));
        co_return QStringLiteral("/models/") + name;
    }
    QCoro::Task<std::shared_ptr<WhisperRecognizer>> createRecognizer(WhisperRecognizerConfig config) override
    {
        created << config.modelFolder;
        co_return std::shared_ptr<WhisperRecognizer>(recognizer); // a copy: QCoro moves from what it returns
    }

    bool available = true;
    bool failDownload = false;
    QStringList downloads;
    QStringList created;
    std::shared_ptr<FakeRecognizer> recognizer = std::make_shared<FakeRecognizer>();
};

class FakeDiarizer : public SpeakerDiarizing
{
public:
    enum class Mode { labels, none, fail };
    void reset()
    {
        mode = Mode::labels;
        diarizeCalls = 0;
        unloadCalls = 0;
        lastSpans.reset();
    }
    Mode mode = Mode::labels;
    int diarizeCalls = 0;
    int unloadCalls = 0;
    std::optional<QList<ProviderSpeakerSpan>> lastSpans;

    QCoro::Task<std::optional<DiarizedTranscript>> diarize(QString, QList<TranscriptionResult>,
        std::optional<QList<ProviderSpeakerSpan>> spans, std::stop_token) override
    {
        ++diarizeCalls;
        lastSpans = spans;
        if (mode == Mode::fail)
            throw Error(QStringLiteral("no diarisation model"));
        if (mode == Mode::none)
            co_return std::nullopt;
        co_return DiarizedTranscript { QStringLiteral("Speaker 1: diarised"), 2, 0.1, {} };
    }
    std::optional<DiarizedTranscript> providerLabelledTranscript(QList<ProviderSpeakerSpan> spans) override
    {
        return DiarizedTranscript { QStringLiteral("A: provider labels (%1 spans)").arg(spans.size()), 1, 0,
            {} };
    }
    QCoro::Task<void> unload() override
    {
        ++unloadCalls;
        co_return;
    }
};

} // namespace velquin::test
