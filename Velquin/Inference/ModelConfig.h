#pragma once

#include <QJsonObject>
#include <QString>

namespace velquin::inference {

// config.json of a model folder, with readers that name the file and the key when a value is
// missing or out of range.
class ModelConfig
{
public:
    static ModelConfig load(const QString& folder);
    ModelConfig(QJsonObject root, QString path);

    const QJsonObject& root() const { return m_root; }
    const QString& path() const { return m_path; }
    // The same file, looking at a nested section (a multimodal model's "text_config").
    ModelConfig section(const QString& key) const;

    QString string(const QString& key) const;
    int integer(const QString& key, int min, int max) const;
    int integer(const QString& key, int min, int max, int fallback) const;
    double number(const QString& key, double fallback) const;
    bool boolean(const QString& key, bool fallback) const;
    [[noreturn]] void fail(const QString& what) const;

private:
    QJsonObject m_root;
    QString m_path;
};

} // namespace velquin::inference
