#include "Inference/ModelConfig.h"

#include "Inference/InferenceError.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <cmath>

namespace velquin::inference {

ModelConfig ModelConfig::load(const QString& folder)
{
    const QString path = QDir(folder).filePath(QStringLiteral("config.json"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw InferenceError(QStringLiteral("config.json cannot be read in %1").arg(folder));
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(file.read(16 * 1024 * 1024), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw InferenceError(QStringLiteral("config.json is not a JSON object (%1)").arg(error.errorString()));
    return ModelConfig(doc.object(), path);
}

ModelConfig::ModelConfig(QJsonObject root, QString path)
    : m_root(std::move(root))
    , m_path(std::move(path))
{
}

ModelConfig ModelConfig::section(const QString& key) const
{
    const QJsonValue v = m_root.value(key);
    if (!v.isObject())
        fail(QStringLiteral("\"%1\" is missing or not an object").arg(key));
    return ModelConfig(v.toObject(), m_path);
}

void ModelConfig::fail(const QString& what) const
{
    throw InferenceError(QStringLiteral("config.json: %1").arg(what));
}

QString ModelConfig::string(const QString& key) const
{
    const QJsonValue v = m_root.value(key);
    if (!v.isString())
        fail(QStringLiteral("\"%1\" is missing or not a string").arg(key));
    return v.toString();
}

int ModelConfig::integer(const QString& key, int min, int max) const
{
    const QJsonValue v = m_root.value(key);
    const double d = v.toDouble(NAN);
    if (!v.isDouble() || std::floor(d) != d || d < min || d > max)
        fail(QStringLiteral("\"%1\" must be a whole number from %2 to %3").arg(key).arg(min).arg(max));
    return int(d);
}

int ModelConfig::integer(const QString& key, int min, int max, int fallback) const
{
    const QJsonValue v = m_root.value(key);
    return v.isUndefined() || v.isNull() ? fallback : integer(key, min, max);
}

double ModelConfig::number(const QString& key, double fallback) const
{
    const QJsonValue v = m_root.value(key);
    if (v.isUndefined() || v.isNull())
        return fallback;
    if (!v.isDouble() || !std::isfinite(v.toDouble()))
        fail(QStringLiteral("\"%1\" must be a number").arg(key));
    return v.toDouble();
}

bool ModelConfig::boolean(const QString& key, bool fallback) const
{
    const QJsonValue v = m_root.value(key);
    if (v.isUndefined() || v.isNull())
        return fallback;
    if (!v.isBool())
        fail(QStringLiteral("\"%1\" must be true or false").arg(key));
    return v.toBool();
}

} // namespace velquin::inference
