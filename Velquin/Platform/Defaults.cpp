#include "Platform/Defaults.h"

#include "Platform/Log.h"
#include "Platform/Paths.h"
#include "Platform/PrivateFile.h"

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

// A settings file is a few kilobytes; anything far larger is not ours.
constexpr qint64 kMaxSettingsBytes = 16 * 1024 * 1024;

// Reads the settings in `data` into *values; the reason when they are not one JSON object.
QString parseSettings(const QByteArray& data, QJsonObject* values)
{
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError)
        return error.errorString();
    if (!doc.isObject())
        return QStringLiteral("not a JSON object");
    *values = doc.object();
    return {};
}

// The settings in the file at `path`: empty when there is no file, nothing (with the reason in
// *problem) when it cannot be read or is not one JSON object.
std::optional<QJsonObject> readSettings(const QString& path, QString* problem)
{
    const files::ReadResult read = files::readSmallFile(path, kMaxSettingsBytes);
    if (read.status == files::ReadResult::Status::Missing)
        return QJsonObject();
    if (read.status == files::ReadResult::Status::Failed) {
        *problem = read.error;
        return std::nullopt;
    }
    QJsonObject values;
    *problem = parseSettings(read.data, &values);
    if (!problem->isEmpty())
        return std::nullopt;
    return values;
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

    // Keep an unreadable file for the user (and for us): never write over it.
    const files::KeptRead read = files::readOrSetAside(m_filePath, kMaxSettingsBytes,
        [&](const QByteArray& data) { return parseSettings(data, &m_values); });
    if (read.status == files::KeptRead::Status::SetAside)
        qCWarning(lc()) << "Settings file" << m_filePath << "could not be read (" << read.problem
                        << "); kept as" << read.asidePath << "and starting from defaults";
    else if (read.status == files::KeptRead::Status::InTheWay)
        qCCritical(lc()) << "Settings file" << m_filePath << "could not be read (" << read.problem
                         << ") nor moved aside; changes will not be saved over it";
}

bool Defaults::saveLocked(const QJsonObject& values)
{
    // A file that is unreadable now (it could not be moved aside, or became so since) is not
    // destroyed by writing over it.
    if (QString problem; !readSettings(m_filePath, &problem)) {
        qCWarning(lc()) << "Not saving settings over the unreadable file" << m_filePath << "(" << problem
                        << ")";
        return false;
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
