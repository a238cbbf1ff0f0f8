#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QMutex>
#include <QString>

#include <optional>

namespace velquin {

// The application's typed key-value store for device-local switches and tuning values.
// Boolean, number and string stay apart (an absent key is absent, not false or 0), and a key that
// is absent means its documented default and is never written back by a read.
//
// Saved as one JSON object in <config>/defaults.json, atomically on every change. A file that
// cannot be read or parsed is moved aside (defaults.json.unreadable-<time>) and logged before the
// first write, so nothing the user had is overwritten silently. Safe to use from any thread.
class Defaults
{
public:
    explicit Defaults(QString filePath);

    // The process-wide store at paths::configDirectory() + "/defaults.json".
    static Defaults& standard();

    QString filePath() const { return m_filePath; }

    bool contains(const QString& key) const;
    QJsonValue value(const QString& key) const; // Undefined when absent

    std::optional<bool> boolValue(const QString& key) const;     // only a stored Boolean
    std::optional<double> numberValue(const QString& key) const; // only a stored number
    std::optional<QString> stringValue(const QString& key) const; // only a stored string

    // A switch that defaults to on/off: the stored Boolean, or `fallback` when the key is absent or
    // holds something else.
    bool boolOr(const QString& key, bool fallback) const;

    // Each setter returns false when the file could not be written; the value is then not kept.
    bool setValue(const QString& key, const QJsonValue& value);
    bool setBool(const QString& key, bool value) { return setValue(key, QJsonValue(value)); }
    bool setNumber(const QString& key, double value) { return setValue(key, QJsonValue(value)); }
    bool setString(const QString& key, const QString& value) { return setValue(key, QJsonValue(value)); }
    bool remove(const QString& key);

    // Drops what is in memory and reads the file again (tests, or after another process wrote).
    void reload();

private:
    void loadLocked();
    bool saveLocked(const QJsonObject& values);

    QString m_filePath;
    mutable QMutex m_mutex;
    QJsonObject m_values;
    bool m_loaded = false;
};

} // namespace velquin
