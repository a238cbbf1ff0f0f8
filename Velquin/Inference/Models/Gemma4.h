#pragma once

#include "Inference/Decoder.h"

namespace velquin::inference {

class ModelConfig;

// Gemma 4's text decoder (the E-series shape): sliding-window and full-attention layers with their
// own head sizes and rotary positions, q/k/v norms, the last layers reading the key-value cache of
// an earlier layer of their kind, GeGLU MLPs (double-wide on those shared layers), a per-layer
// embedding gated into every layer, and soft-capped logits. `config` is the file's whole
// config.json; the text settings may sit under "text_config". Vision and audio tower tensors in
// the same checkpoint are never read.
std::unique_ptr<Decoder> loadGemma4(const QString& folder, const ModelConfig& config, const DecoderOptions& options);

} // namespace velquin::inference
