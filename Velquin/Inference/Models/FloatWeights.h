#pragma once

#include "Inference/Safetensors.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace velquin::inference {

// The weights file of a model folder: model.safetensors, else the first of `onnxNames` (paths
// inside the folder) that is there. Throws InferenceError naming `model` and the folder when none is.
struct WeightsFile
{
    QString path;
    bool onnx = false;
};
WeightsFile findWeightsFile(const QString& folder, const QString& model, const QStringList& onnxNames);

// The tensor `name` of `weights`, checked to hold floats (F32, F16 or BF16) of `shape`; errors
// name the folder, the file and the tensor.
const TensorView& checkedFloatTensor(
    const SafetensorsSet& weights, const QString& folder, const QString& name, const std::vector<int64_t>& shape);

// The weights of a small float model kept in one model.safetensors of its folder, read tensor by
// tensor as F32 after each one's shape and type are checked. Every error names the model, the
// file and the tensor, so a folder that does not match says what is wrong with it.
class FloatWeights
{
public:
    // `model` names the model in error texts ("voice-activity model"). Throws InferenceError when
    // the folder has no model.safetensors or the file is damaged.
    FloatWeights(const QString& folder, QString model);

    std::vector<float> read(const QString& name, const std::vector<int64_t>& shape) const;
    const SafetensorsFile& file() const { return m_file; }

private:
    static QString checkedPath(const QString& folder, const QString& model);

    QString m_model;
    SafetensorsFile m_file;
};

} // namespace velquin::inference
