#pragma once

#include "Inference/Models/SileroVad.h"
#include "Transcription/SpeechLibrary.h"

#include <QString>
#include <QStringList>

namespace velquin {

// The speech library on our own inference stack: model repositories fetched from the model hub
// (weights, configuration and tokenizer files only: nothing that can carry code), the Cohere
// Transcribe and Qwen3-ASR recognisers, and the Silero voice-activity model that cuts speech into
// utterances for the latter.
class OnDeviceSpeechLibrary final : public SpeechLibrary
{
public:
    struct Options
    {
        QString hubEndpoint; // empty: the public hub
        int threads = 0; // 0: one per physical core
    };
    explicit OnDeviceSpeechLibrary(Options options);
    OnDeviceSpeechLibrary();

    bool isAvailable() const override { return true; }
    // <base>/models--<owner>--<name>, created when needed.
    QString resolveModelFolder(const QString& repository, const QString& base) override;
    QCoro::Task<void> downloadModel(QString repository, QString folder, QStringList extraFiles,
        ProgressCallback progress, std::stop_token stop = {}) override;
    // config.json and every weight file the folder's index names (or a single model.safetensors).
    bool hasWeights(const QString& folder) override;
    QCoro::Task<std::shared_ptr<CohereRecognizer>> loadCohere(QString repository, QString folder) override;
    QCoro::Task<std::shared_ptr<Qwen3Recognizer>> loadQwen3(QString repository, QString folder) override;
    QCoro::Task<std::shared_ptr<VoiceActivityModel>> loadVoiceActivity(QString repository, QString folder) override;
    std::shared_ptr<StreamingRecognizer> makeStreamingRecognizer(
        std::shared_ptr<Qwen3Recognizer> asr, std::shared_ptr<VoiceActivityModel> vad) override;
    void clearBufferCache() override;

    // The commit a repository is fetched at: a fixed one for those pinned, else "main".
    static QString pinnedRevision(const QString& repository);
    // The file names a repository may deliver besides its weights: data formats only.
    static bool isDataFile(const QString& name);

private:
    QCoro::Task<void> downloadSnapshot(QString repository, QString base, QStringList extraFiles,
        ProgressCallback progress, std::stop_token stop);

    Options m_options;
};

// Speech stretches of at most `maxSamples`: a longer one is cut at its quietest 32 ms window within
// the last three seconds before the limit (at the limit when it never quietens), so words are
// rarely cut in two. `probabilities` are those of consecutive 512-sample windows.
std::vector<inference::SpeechSpan> limitUtterances(
    const std::vector<inference::SpeechSpan>& spans, const std::vector<float>& probabilities, int64_t maxSamples);

} // namespace velquin
