#include "Platform/Defaults.h"

#include "Platform/Log.h"
#include "Platform/Paths.h"
#include "Platform/PrivateFile.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>
#include <QSaveFile>
#include <QThreadPool>
#include <QWaitCondition>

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

// What a store shares with the writes it has queued, so that a write finishing never touches a
// store that is gone.
struct Defaults::State
{
    QString filePath;
    QMutex mutex;
    QWaitCondition written;
    QJsonObject values;
    bool loaded = false;
    // A write is queued that has not yet taken its copy of `values`.
    bool writeQueued = false;
    // Changes made so far, and how many of them a finished write has dealt with.
    quint64 changes = 0;
    quint64 settled = 0;
    bool lastWriteFailed = false;

    void loadLocked();
    bool saveLocked(const QJsonObject& values) const;
    void waitSettledLocked()
    {
        while (settled != changes)
            written.wait(&mutex);
    }
};

namespace {
// One writer thread for every store of the process: the writes of a store stay in order.
QThreadPool& writer()
{
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool; // never destroyed: stores may outlive static destruction order
        p->setMaxThreadCount(1);
        p->setExpiryTimeout(-1);
        p->setObjectName(QStringLiteral("Settings writer"));
        return p;
    }();
    return *pool;
}

// Writes queued and not yet finished, over all stores.
QMutex g_pendingMutex;
QWaitCondition g_pendingDone;
int g_pending = 0;
} // namespace

Defaults::Defaults(QString filePath)
    : m_filePath(filePath)
    , d(std::make_shared<State>())
{
    d->filePath = std::move(filePath);
    writer();
}

Defaults::~Defaults()
{
    flush();
}

Defaults& Defaults::standard()
{
    static Defaults instance(paths::configDirectory() + QStringLiteral("/defaults.json"));
    return instance;
}

void Defaults::flushAll()
{
    QMutexLocker lock(&g_pendingMutex);
    while (g_pending > 0)
        g_pendingDone.wait(&g_pendingMutex);
}

bool Defaults::flush()
{
    QMutexLocker lock(&d->mutex);
    d->waitSettledLocked();
    return !d->lastWriteFailed;
}

void Defaults::State::loadLocked()
{
    if (loaded)
        return;
    // Another store of this process may still be writing this file.
    flushAll();
    loaded = true;
    values = {};

    // Keep an unreadable file for the user (and for us): never write over it.
    const files::KeptRead read = files::readOrSetAside(filePath, kMaxSettingsBytes,
        [&](const QByteArray& data) { return parseSettings(data, &values); });
    if (read.status == files::KeptRead::Status::SetAside)
        qCWarning(lc()) << "Settings file" << filePath << "could not be read (" << read.problem
                        << "); kept as" << read.asidePath << "and starting from defaults";
    else if (read.status == files::KeptRead::Status::InTheWay)
        qCCritical(lc()) << "Settings file" << filePath << "could not be read (" << read.problem
                         << ") nor moved aside; changes will not be saved over it";
}

bool Defaults::State::saveLocked(const QJsonObject& snapshot) const
{
    // A file that is unreadable now (it could not be moved aside, or became so since) is not
    // destroyed by writing over it.
    if (QString problem; !readSettings(filePath, &problem)) {
        qCWarning(lc()) << "Not saving settings over the unreadable file" << filePath << "(" << problem
                        << ")";
        return false;
    }
    if (!paths::ensureDirectory(QFileInfo(filePath).absolutePath())) {
        qCWarning(lc()) << "Cannot create the settings folder for" << filePath;
        return false;
    }
    QSaveFile file(filePath);
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(lc()) << "Cannot write settings" << filePath << ":" << file.errorString();
        return false;
    }
    file.write(QJsonDocument(snapshot).toJson(QJsonDocument::Indented));
    if (!file.commit()) {
        qCWarning(lc()) << "Cannot save settings" << filePath << ":" << file.errorString();
        return false;
    }
    return true;
}

bool Defaults::change(const std::function<bool(QJsonObject&)>& edit)
{
    QMutexLocker lock(&d->mutex);
    d->loadLocked();
    QJsonObject next = d->values;
    if (!edit(next))
        return true; // nothing to change
    if (d->lastWriteFailed) {
        // The file did not take the last change: try this one here, after any write still
        // running, so that the caller learns whether it is kept.
        d->waitSettledLocked();
        if (!d->saveLocked(next))
            return false;
        d->lastWriteFailed = false;
        d->values = next;
        return true;
    }
    d->values = next;
    ++d->changes;
    if (!d->writeQueued) {
        d->writeQueued = true;
        {
            QMutexLocker pending(&g_pendingMutex);
            ++g_pending;
        }
        writer().start([state = d] {
            QJsonObject snapshot;
            quint64 upTo = 0;
            {
                QMutexLocker lock(&state->mutex);
                state->writeQueued = false;
                snapshot = state->values;
                upTo = state->changes;
            }
            // Only this thread writes while changes are pending, so the file is written in order.
            const bool saved = state->saveLocked(snapshot);
            {
                QMutexLocker lock(&state->mutex);
                if (!saved)
                    qCCritical(lc()) << "Settings changes could not be saved to" << state->filePath
                                     << "; the next change is tried again";
                state->lastWriteFailed = !saved;
                state->settled = std::max(state->settled, upTo);
                state->written.wakeAll();
            }
            QMutexLocker pending(&g_pendingMutex);
            if (--g_pending == 0)
                g_pendingDone.wakeAll();
        });
    }
    return true;
}

bool Defaults::contains(const QString& key) const
{
    QMutexLocker lock(&d->mutex);
    d->loadLocked();
    return d->values.contains(key);
}

QJsonValue Defaults::value(const QString& key) const
{
    QMutexLocker lock(&d->mutex);
    d->loadLocked();
    return d->values.contains(key) ? d->values.value(key) : QJsonValue(QJsonValue::Undefined);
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
    return change([&](QJsonObject& values) {
        if (values.contains(key) && values.value(key) == value)
            return false;
        values.insert(key, value);
        return true;
    });
}

bool Defaults::remove(const QString& key)
{
    return change([&](QJsonObject& values) {
        if (!values.contains(key))
            return false;
        values.remove(key);
        return true;
    });
}

void Defaults::reload()
{
    QMutexLocker lock(&d->mutex);
    d->waitSettledLocked();
    d->loaded = false;
    d->loadLocked();
}

} // namespace velquin
