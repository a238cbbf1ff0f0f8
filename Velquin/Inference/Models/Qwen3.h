#pragma once

#include "Inference/Decoder.h"

namespace velquin::inference {

class ModelConfig;

// Qwen3: a dense decoder with RMSNorm, grouped-query attention with per-head q/k RMSNorm, rotary
// positions and a SwiGLU MLP; the output projection may share the embedding table.
std::unique_ptr<Decoder> loadQwen3(const QString& folder, const ModelConfig& config, const DecoderOptions& options);

} // namespace velquin::inference
