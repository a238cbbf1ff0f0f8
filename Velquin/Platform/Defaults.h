#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace velquin {

// The application's typed key-value store for device-local switches and tuning values.
// Boolean, number and string stay apart (an absent key is absent, not false or 0), and a key that
// is absent means its documented default and is never written back by a read.
//
// Saved as one JSON object in <config>/defaults.json, atomically after every change. A change is
// visible to readers at once; the file is written on a writer thread of its own, in order, so that
// a switch flipped on a screen never waits on the disk (a save syncs the file to disk, which can
// take hundreds of milliseconds). Changes made while a write runs are saved together by the next
// one, so the file always ends with the last value. flush() (and the destructor, and opening the
// same file again in this process) waits until every change is on disk; the program calls
// flushAll() before it exits.
//
// A file that cannot be read or parsed is moved aside (defaults.json.unreadable-<time>) and
// logged before the first write, so nothing the user had is overwritten silently. When a write
// fails it is logged, and the next change is saved on the caller's thread instead: if that fails
// too, the setter returns false and the change is not kept. Safe to use from any thread.
class Defaults
{
public:
    explicit Defaults(QString filePath);
    ~Defaults();
    Defaults(const Defaults&) = delete;
    Defaults& operator=(const Defaults&) = delete;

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

    // Each setter returns false when the file is known not to take the change (the last write
    // failed and so did a new one); the value is then not kept.
    bool setValue(const QString& key, const QJsonValue& value);
    bool setBool(const QString& key, bool value) { return setValue(key, QJsonValue(value)); }
    bool setNumber(const QString& key, double value) { return setValue(key, QJsonValue(value)); }
    bool setString(const QString& key, const QString& value) { return setValue(key, QJsonValue(value)); }
    bool remove(const QString& key);

    // Drops what is in memory and reads the file again (tests, or after another process wrote).
    // Changes not yet on disk are written first.
    void reload();

    // Waits until every change made so far is in the file. True when the last write succeeded.
    bool flush();
    // The same for every store of this process (at quit).
    static void flushAll();

private:
    struct State;
    // Applies `edit` (false: nothing changed) and queues the write.
    bool change(const std::function<bool(QJsonObject&)>& edit);

    QString m_filePath;
    std::shared_ptr<State> d; // shared with the writes queued on the writer thread
};

} // namespace velquin
