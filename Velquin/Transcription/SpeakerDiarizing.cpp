#include "Transcription/SpeakerDiarizing.h"

namespace velquin {

namespace {

class SharedSpeakerDiarizer final : public SpeakerDiarizing
{
public:
    QCoro::Task<std::optional<DiarizedTranscript>> diarize(QString audioPath,
        QList<TranscriptionResult> records, std::optional<QList<ProviderSpeakerSpan>> providerSpans,
        std::stop_token stop) override
    {
        auto run = SpeakerDiarizer::shared().diarize(audioPath, records, providerSpans, stop);
        co_return co_await std::move(run);
    }
    std::optional<DiarizedTranscript> providerLabelledTranscript(QList<ProviderSpeakerSpan> spans) override
    {
        return SpeakerDiarizer::providerLabelledTranscript(spans);
    }
    QCoro::Task<void> unload() override
    {
        auto run = SpeakerDiarizer::shared().unload();
        co_await std::move(run);
    }
};

} // namespace

SpeakerDiarizing& SpeakerDiarizing::shared()
{
    static SharedSpeakerDiarizer diarizer;
    return diarizer;
}

} // namespace velquin
