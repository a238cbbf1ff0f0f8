#pragma once

#include <QString>

namespace velquin::inference {

// Whether `folder` holds a whole model of config.json and safetensors weights: "config.json" and
// every part of its weights (each file the safetensors index names; without an index, every part
// a sharded name counts, or a single .safetensors file). Downloaded files reach their final names
// only when complete, so this reads names and the index, never the weights.
bool isCompleteModelFolder(const QString& folder);

} // namespace velquin::inference
