#include "Platform/Defaults.h"

#include "Platform/Log.h"
#include "Platform/Paths.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

namespace velquin {

namespace {
const QLoggingCategory& lc()
{
    return logCategory("Defaults");
}
} // namespace

Defaults::Defaults(QString filePath)
    : m_filePath(std::move(filePath))
{
}

Defaults& Defaults::standard()
{
    static Defaults instance(paths::configDirectory() + QStringLiteral("/defaults.json"));
    return instance;
}

void Defaults::loadLocked()
{
    if (m_loaded)
        return;
    m_loaded = true;
    m_values = {};

    QFile file(m_filePath);
    if (!file.exists())
        return;

    QString problem;
    if (!file.open(QIODevice::ReadOnly)) {
        problem = file.errorString();
    } else {
        QJsonParseError error {};
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
        if (error.error != QJsonParseError::NoError)
            problem = error.errorString();
        else if (!doc.isObject())
            problem = QStringLiteral("not a JSON object");
        else
            m_values = doc.object();
        file.close();
    }
    if (problem.isEmpty())
        return;

    // Keep the unreadable file for the user (and for us): never write over it.
    const QString aside = m_filePath + QStringLiteral(".unreadable-")
        + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddTHHmmsszzz"));
    if (QFile::rename(m_filePath, aside))
        qCWarning(lc()) << "Settings file" << m_filePath << "could not be read (" << problem << "); kept as" << aside
                        << "and starting from defaults";
    else
        qCCritical(lc()) << "Settings file" << m_filePath << "could not be read (" << problem
                         << ") nor moved aside; changes will not be saved over it";
}

bool Defaults::saveLocked(const QJsonObject& values)
{
    if (QFile::exists(m_filePath)) {
        // The file we loaded from was unreadable and could not be moved aside: do not destroy it.
        QFile probe(m_filePath);
        if (!probe.open(QIODevice::ReadOnly))
            return false;
        QJsonParseError error {};
        const QJsonDocument doc = QJsonDocument::fromJson(probe.readAll(), &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            qCWarning(lc()) << "Not saving settings over the unreadable file" << m_filePath;
            return false;
        }
    }
    if (!paths::ensureDirectory(QFileInfo(m_filePath).absolutePath())) {
        qCWarning(lc()) << "Cannot create the settings folder for" << m_filePath;
        return false;
    }
    QSaveFile file(m_filePath);
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(lc()) << "Cannot write settings" << m_filePath << ":" << file.errorString();
        return false;
    }
    file.write(QJsonDocument(values).toJson(QJsonDocument::Indented));
    if (!file.commit()) {
        qCWarning(lc()) << "Cannot save settings" << m_filePath << ":" << file.errorString();
        return false;
    }
    return true;
}

bool Defaults::contains(const QString& key) const
{
    QMutexLocker lock(&m_mutex);
    const_cast<Defaults*>(this)->loadLocked();
    return m_values.contains(key);
}

QJsonValue Defaults::value(const QString& key) const
{
    QMutexLocker lock(&m_mutex);
    const_cast<Defaults*>(this)->loadLocked();
    return m_values.contains(key) ? m_values.value(key) : QJsonValue(QJsonValue::Undefined);
}

std::optional<bool> Defaults::boolValue(const QString& key) const
{
    const QJsonValue v = value(key);
    return v.isBool() ? std::optional<bool>(v.toBool()) : std::nullopt;
}

std::optional<double> Defaults::numberValue(const QString& key) const
{
    const QJsonValue v = value(key);
    return v.isDouble() ? std::optional<double>(v.toDouble()) : std::nullopt;
}

std::optional<QString> Defaults::stringValue(const QString& key) const
{
    const QJsonValue v = value(key);
    return v.isString() ? std::optional<QString>(v.toString()) : std::nullopt;
}

bool Defaults::boolOr(const QString& key, bool fallback) const
{
    return boolValue(key).value_or(fallback);
}

bool Defaults::setValue(const QString& key, const QJsonValue& value)
{
    if (value.isUndefined())
        return remove(key);
    QMutexLocker lock(&m_mutex);
    loadLocked();
    QJsonObject next = m_values;
    next.insert(key, value);
    if (!saveLocked(next))
        return false;
    m_values = next;
    return true;
}

bool Defaults::remove(const QString& key)
{
    QMutexLocker lock(&m_mutex);
    loadLocked();
    if (!m_values.contains(key))
        return true;
    QJsonObject next = m_values;
    next.remove(key);
    if (!saveLocked(next))
        return false;
    m_values = next;
    return true;
}

void Defaults::reload()
{
    QMutexLocker lock(&m_mutex);
    m_loaded = false;
    loadLocked();
}

} // namespace velquin
