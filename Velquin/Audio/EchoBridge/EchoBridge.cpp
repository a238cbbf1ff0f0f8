#include "EchoBridge.h"

#include <modules/audio_processing/include/audio_processing.h>
#include <rtc_base/logging.h>

#include <mutex>
#include <vector>

struct AecHandle
{
    rtc::scoped_refptr<webrtc::AudioProcessing> processor;
    webrtc::StreamConfig stream;
    int32_t blockFrames = 0;
    std::vector<float> scratch; // render output, never read
};

extern "C" {

AecHandle* aec_create(int32_t sampleRate)
{
    if (sampleRate <= 0 || sampleRate % 100 != 0)
        return nullptr;
    static std::once_flag quiet;
    // WebRTC logs to stderr by default.
    std::call_once(quiet, [] { rtc::LogMessage::LogToDebug(rtc::LS_NONE); });

    rtc::scoped_refptr<webrtc::AudioProcessing> processor = webrtc::AudioProcessingBuilder().Create();
    if (!processor)
        return nullptr;

    webrtc::AudioProcessing::Config config;
    config.echo_canceller.enabled = true;
    config.echo_canceller.mobile_mode = false;
    config.high_pass_filter.enabled = true;
    processor->ApplyConfig(config);

    auto* handle = new AecHandle;
    handle->processor = processor;
    handle->stream = webrtc::StreamConfig(sampleRate, 1);
    handle->blockFrames = sampleRate / 100;
    handle->scratch.assign(static_cast<size_t>(handle->blockFrames), 0.0f);
    return handle;
}

void aec_destroy(AecHandle* handle)
{
    delete handle;
}

int32_t aec_block_frames(const AecHandle* handle)
{
    return handle ? handle->blockFrames : 0;
}

int32_t aec_process_render(AecHandle* handle, const float* samples, int32_t count)
{
    if (!handle || !samples || count <= 0)
        return 0;
    const int32_t blocks = count / handle->blockFrames;
    float* out = handle->scratch.data();
    for (int32_t b = 0; b < blocks; ++b) {
        const float* in = samples + static_cast<ptrdiff_t>(b) * handle->blockFrames;
        // Errors are the library's own business; the far end is only analysed.
        handle->processor->ProcessReverseStream(&in, handle->stream, handle->stream, &out);
    }
    return blocks * handle->blockFrames;
}

int32_t aec_process_capture(AecHandle* handle, float* samples, int32_t count)
{
    if (!handle || !samples || count <= 0)
        return 0;
    const int32_t blocks = count / handle->blockFrames;
    for (int32_t b = 0; b < blocks; ++b) {
        float* block = samples + static_cast<ptrdiff_t>(b) * handle->blockFrames;
        handle->processor->ProcessStream(&block, handle->stream, handle->stream, &block);
    }
    return blocks * handle->blockFrames;
}

} // extern "C"
