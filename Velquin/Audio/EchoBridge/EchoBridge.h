#pragma once

// The only way into the WebRTC echo canceller (AEC3). Plain functions over an opaque handle, so
// that no other code includes WebRTC's headers. Every function accepts a null handle and a null
// sample pointer without effect.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AecHandle AecHandle;

// A canceller for mono audio at `sampleRate` Hz (a positive multiple of 100; 16000 here), working
// in blocks of sampleRate / 100 samples. Returns null when the library cannot create one.
AecHandle* aec_create(int32_t sampleRate);

void aec_destroy(AecHandle* handle);

// The block length of the handle's stream (160 at 16 kHz), 0 for null.
int32_t aec_block_frames(const AecHandle* handle);

// Feeds the far-end (loudspeaker) signal. Only whole blocks are processed: `count` is rounded down
// to a multiple of the block length. Returns the number of samples processed; the samples are not
// changed.
int32_t aec_process_render(AecHandle* handle, const float* samples, int32_t count);

// Removes the echo from the near-end (microphone) signal in place, whole blocks only, as above. A
// tail shorter than a block is left untouched. Returns the number of samples processed.
int32_t aec_process_capture(AecHandle* handle, float* samples, int32_t count);

#ifdef __cplusplus
}
#endif
