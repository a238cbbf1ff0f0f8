#include "Inference/Models/FloatWeights.h"

#include "Inference/InferenceError.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace velquin::inference {

const TensorView& checkedFloatTensor(
    const SafetensorsSet& weights, const QString& folder, const QString& name, const std::vector<int64_t>& shape)
{
    const TensorView* t = weights.find(name);
    if (!t)
        throw InferenceError(QStringLiteral("%1 has no tensor %2").arg(folder, name));
    if (t->dtype != DType::F32 && t->dtype != DType::F16 && t->dtype != DType::BF16)
        throw InferenceError(QStringLiteral("%1 in %2 holds %3, not floats").arg(name, t->file, QLatin1String(dtypeName(t->dtype))));
    if (t->shape != shape) {
        QStringList want;
        for (auto d : shape)
            want << QString::number(d);
        throw InferenceError(QStringLiteral("%1 in %2 has shape %3, the configuration says [%4]")
                                 .arg(name, t->file, t->shapeText(), want.join(QStringLiteral(", "))));
    }
    return *t;
}

WeightsFile findWeightsFile(const QString& folder, const QString& model, const QStringList& onnxNames)
{
    const QDir dir(folder);
    const QString safetensors = dir.filePath(QStringLiteral("model.safetensors"));
    if (QFileInfo(safetensors).isFile())
        return { safetensors, false };
    for (const QString& name : onnxNames)
        if (QFileInfo(dir.filePath(name)).isFile())
            return { dir.filePath(name), true };
    throw InferenceError(QStringLiteral("The %1 in %2 has neither model.safetensors nor %3")
                             .arg(model, folder, onnxNames.join(QStringLiteral(" nor "))));
}

QString FloatWeights::checkedPath(const QString& folder, const QString& model)
{
    const QString path = QDir(folder).filePath(QStringLiteral("model.safetensors"));
    if (!QFileInfo(path).isFile())
        throw InferenceError(QStringLiteral("The %1 in %2 has no model.safetensors").arg(model, folder));
    return path;
}

FloatWeights::FloatWeights(const QString& folder, QString model)
    : m_model(std::move(model))
    , m_file(checkedPath(folder, m_model))
{
}

std::vector<float> FloatWeights::read(const QString& name, const std::vector<int64_t>& shape) const
{
    const QString& path = m_file.path();
    if (!m_file.contains(name))
        throw InferenceError(QStringLiteral("%1 has no tensor %2").arg(path, name));
    const TensorView& t = m_file.tensor(name);
    if (t.shape != shape) {
        QStringList dims;
        for (int64_t d : shape)
            dims << QString::number(d);
        throw InferenceError(QStringLiteral("%1 in %2 has shape %3; this %4 needs [%5]")
                                 .arg(name, path, t.shapeText(), m_model, dims.join(QStringLiteral(", "))));
    }
    if (t.dtype != DType::F32 && t.dtype != DType::F16 && t.dtype != DType::BF16)
        throw InferenceError(
            QStringLiteral("%1 in %2 is of type %3, not a float type").arg(name, path, dtypeName(t.dtype)));
    return toFloatVector(t);
}

} // namespace velquin::inference
