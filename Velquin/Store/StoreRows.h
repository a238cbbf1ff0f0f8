#pragma once

#include "Platform/Log.h"
#include "Store/Entities.h"
#include "Store/Records.h"
#include "Store/StoreContext.h"

#include <QDateTime>
#include <QSqlQuery>
#include <QStringList>
#include <QTimeZone>
#include <QVariant>

#include <span>

namespace velquin::rows {

// Mapping between the entity structs and their tables. Dates are stored as Unix milliseconds (UTC),
// Booleans as 0/1, absent text and dates as NULL. Every table also has an integer primary key "pk"
// that never leaves the store: ids are not unique, so a row is changed by its pk once it was found.

inline QVariant toDb(const std::optional<QString>& v)
{
    return v ? QVariant(*v) : QVariant();
}
inline QVariant toDb(const std::optional<QDateTime>& v)
{
    return v ? QVariant(v->toMSecsSinceEpoch()) : QVariant();
}
inline QVariant toDb(bool v)
{
    return QVariant(v ? 1 : 0);
}
inline QVariant toDb(qint16 v)
{
    return QVariant(int(v));
}
inline QVariant toDb(qint32 v)
{
    return QVariant(v);
}
inline QVariant toDb(qint64 v)
{
    return QVariant(v);
}
inline QVariant toDb(double v)
{
    return QVariant(v);
}

inline void fromDb(const QSqlQuery& q, int i, std::optional<QString>& out)
{
    if (q.isNull(i)) {
        out.reset();
        return;
    }
    const QVariant v = q.value(i);
    // Long texts are selected as their raw UTF-8 bytes (see Column::bulkText).
    out = v.metaType() == QMetaType::fromType<QByteArray>() ? QString::fromUtf8(v.toByteArray())
                                                            : v.toString();
}
inline void fromDb(const QSqlQuery& q, int i, std::optional<QDateTime>& out)
{
    if (q.isNull(i)) {
        out.reset();
        return;
    }
    bool ok = false;
    const qint64 ms = q.value(i).toLongLong(&ok);
    out = ok ? std::optional<QDateTime>(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC)) : std::nullopt;
}
inline void fromDb(const QSqlQuery& q, int i, bool& out)
{
    out = !q.isNull(i) && q.value(i).toLongLong() != 0;
}
// A value that does not fit the attribute's width never wraps round into a valid one: a state
// reads as -1 (no state, so "recording"), any other 32-bit number as 0.
inline void fromDb(const QSqlQuery& q, int i, qint16& out)
{
    const qint64 v = q.isNull(i) ? 0 : q.value(i).toLongLong();
    out = (v < -32768 || v > 32767) ? qint16(-1) : qint16(v);
}
inline void fromDb(const QSqlQuery& q, int i, qint32& out)
{
    const qint64 v = q.isNull(i) ? 0 : q.value(i).toLongLong();
    out = (v < std::numeric_limits<qint32>::min() || v > std::numeric_limits<qint32>::max()) ? 0 : qint32(v);
}
inline void fromDb(const QSqlQuery& q, int i, qint64& out)
{
    out = q.isNull(i) ? 0 : q.value(i).toLongLong();
}
inline void fromDb(const QSqlQuery& q, int i, double& out)
{
    out = q.isNull(i) ? 0.0 : q.value(i).toDouble();
}

template <typename T> struct Column
{
    const char* name;
    QVariant (*get)(const T&);
    void (*set)(T&, const QSqlQuery&, int);
    bool (*same)(const T&, const T&);
    // Transcripts and summaries run to tens of kilobytes. Selected as BLOB, their stored UTF-8 bytes
    // come back without SQLite's per-character conversion to UTF-16, and Qt decodes them much faster.
    // (The store's text encoding is checked to be UTF-8 when it opens.)
    bool bulkText = false;
};

template <typename T, typename V, V T::*M> constexpr Column<T> column(const char* name, bool bulkText = false)
{
    return { name, [](const T& r) { return toDb(r.*M); },
        [](T& r, const QSqlQuery& q, int i) { fromDb(q, i, r.*M); },
        [](const T& a, const T& b) { return a.*M == b.*M; }, bulkText };
}

#define VELQUIN_COLUMN(Type, member) column<Type, decltype(Type::member), &Type::member>(#member)
#define VELQUIN_BULK_TEXT_COLUMN(Type, member)                                                               \
    column<Type, decltype(Type::member), &Type::member>(#member, true)

template <typename T> struct Entity;

template <> struct Entity<UserRecording>
{
    static constexpr const char* table = "UserRecording";
    static constexpr Column<UserRecording> columns[] = {
        VELQUIN_COLUMN(UserRecording, id),
        VELQUIN_COLUMN(UserRecording, startDate),
        VELQUIN_COLUMN(UserRecording, endDate),
        VELQUIN_COLUMN(UserRecording, state),
        VELQUIN_COLUMN(UserRecording, errorMessage),
        VELQUIN_COLUMN(UserRecording, recordingURL),
        VELQUIN_COLUMN(UserRecording, microphoneURL),
        VELQUIN_COLUMN(UserRecording, hasMicrophoneAudio),
        VELQUIN_COLUMN(UserRecording, applicationName),
        VELQUIN_BULK_TEXT_COLUMN(UserRecording, transcriptionText),
        VELQUIN_BULK_TEXT_COLUMN(UserRecording, summaryText),
        VELQUIN_COLUMN(UserRecording, createdAt),
        VELQUIN_COLUMN(UserRecording, modifiedAt),
    };
};

template <> struct Entity<UserPreferences>
{
    static constexpr const char* table = "UserPreferences";
    static constexpr Column<UserPreferences> columns[] = {
        VELQUIN_COLUMN(UserPreferences, id),
        VELQUIN_COLUMN(UserPreferences, selectedLLMModelID),
        VELQUIN_COLUMN(UserPreferences, selectedProvider),
        VELQUIN_COLUMN(UserPreferences, autoSummarizeEnabled),
        VELQUIN_COLUMN(UserPreferences, autoDetectMeetings),
        VELQUIN_COLUMN(UserPreferences, autoStopRecording),
        VELQUIN_COLUMN(UserPreferences, onboarded),
        VELQUIN_COLUMN(UserPreferences, summaryPromptTemplate),
        VELQUIN_COLUMN(UserPreferences, createdAt),
        VELQUIN_COLUMN(UserPreferences, modifiedAt),
    };
};

template <> struct Entity<LLMModel>
{
    static constexpr const char* table = "LLMModel";
    static constexpr Column<LLMModel> columns[] = {
        VELQUIN_COLUMN(LLMModel, id),
        VELQUIN_COLUMN(LLMModel, name),
        VELQUIN_COLUMN(LLMModel, provider),
        VELQUIN_COLUMN(LLMModel, keepAliveMinutes),
        VELQUIN_COLUMN(LLMModel, maxTokens),
        VELQUIN_COLUMN(LLMModel, temperature),
    };
};

template <> struct Entity<WhisperModel>
{
    static constexpr const char* table = "WhisperModel";
    static constexpr Column<WhisperModel> columns[] = {
        VELQUIN_COLUMN(WhisperModel, name),
        VELQUIN_COLUMN(WhisperModel, variant),
        VELQUIN_COLUMN(WhisperModel, isDownloaded),
        VELQUIN_COLUMN(WhisperModel, isSelected),
        VELQUIN_COLUMN(WhisperModel, downloadedAt),
        VELQUIN_COLUMN(WhisperModel, fileSizeInMB),
    };
};

#undef VELQUIN_COLUMN
#undef VELQUIN_BULK_TEXT_COLUMN

template <typename T> struct Keyed
{
    qint64 pk = 0;
    T row;
};

// "SELECT pk, <every column> FROM <table> " — the caller appends WHERE/ORDER BY with placeholders.
template <typename T> QString selectAll()
{
    QStringList names { QStringLiteral("pk") };
    for (const auto& c : Entity<T>::columns) {
        names << (c.bulkText ? QStringLiteral("CAST(%1 AS BLOB)").arg(QLatin1String(c.name))
                             : QString::fromLatin1(c.name));
    }
    return QStringLiteral("SELECT %1 FROM %2 ")
        .arg(names.join(QStringLiteral(", ")), QLatin1String(Entity<T>::table));
}

template <typename T> Keyed<T> read(const QSqlQuery& q)
{
    Keyed<T> keyed;
    keyed.pk = q.value(0).toLongLong();
    int i = 1;
    for (const auto& c : Entity<T>::columns)
        c.set(keyed.row, q, i++);
    return keyed;
}

template <typename T>
QList<Keyed<T>> fetch(StoreContext& context, const QString& whereAndOrder, const QVariantList& values = {})
{
    QList<Keyed<T>> result;
    QSqlQuery q = context.query(selectAll<T>() + whereAndOrder, values);
    while (q.next())
        result.append(read<T>(q));
    return result;
}

template <typename T>
std::optional<Keyed<T>> fetchFirst(
    StoreContext& context, const QString& where, const QVariantList& values = {})
{
    // "First" is the oldest row, so every lookup of a duplicated id lands on the same row.
    QSqlQuery q = context.query(selectAll<T>() + where + QStringLiteral(" ORDER BY pk LIMIT 1"), values);
    if (!q.next())
        return std::nullopt;
    return read<T>(q);
}

template <typename T> qint64 insert(StoreContext& context, const T& row)
{
    QStringList names, marks;
    QVariantList values;
    for (const auto& c : Entity<T>::columns) {
        names << QLatin1String(c.name);
        marks << QStringLiteral("?");
        values << c.get(row);
    }
    QSqlQuery q
        = context.execWrite(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                                .arg(QLatin1String(Entity<T>::table), names.join(QStringLiteral(", ")),
                                    marks.join(QStringLiteral(", "))),
            values);
    return q.lastInsertId().toLongLong();
}

// Writes only the attributes in which `after` differs from `before`; returns false when none did.
template <typename T> bool updateChanged(StoreContext& context, qint64 pk, const T& before, const T& after)
{
    QStringList assignments;
    QVariantList values;
    for (const auto& c : Entity<T>::columns) {
        if (!c.same(before, after)) {
            assignments << QLatin1String(c.name) + QStringLiteral(" = ?");
            values << c.get(after);
        }
    }
    if (assignments.isEmpty())
        return false;
    values << pk;
    context.execWrite(QStringLiteral("UPDATE %1 SET %2 WHERE pk = ?")
                          .arg(QLatin1String(Entity<T>::table), assignments.join(QStringLiteral(", "))),
        values);
    return true;
}

// A row without an id could never be fetched, changed or deleted again if it got a new id at every
// read, so each listed row that has none gets one id, once, and keeps it. When that write fails (a
// full disk, a read-only file) the listing still succeeds: those rows keep no id, read with one of
// this listing only, and the next listing tries again.
template <typename T> void giveIdsToRowsWithout(StoreContext& context, QList<Keyed<T>>& found)
{
    QList<Keyed<T>*> missing;
    for (Keyed<T>& keyed : found) {
        if (!keyed.row.id)
            missing.append(&keyed);
    }
    if (missing.isEmpty())
        return;
    const QString table = QLatin1String(Entity<T>::table);
    try {
        context.write([&] {
            for (Keyed<T>* keyed : missing) {
                context.execWrite(
                    QStringLiteral("UPDATE %1 SET id = ? WHERE pk = ? AND id IS NULL").arg(table),
                    { newRowId(), keyed->pk });
            }
        });
        // Read the ids back: another connection may have given one first.
        context.read([&] {
            for (Keyed<T>* keyed : missing) {
                QSqlQuery q = context.query(
                    QStringLiteral("SELECT id FROM %1 WHERE pk = ?").arg(table), { keyed->pk });
                if (q.next() && !q.isNull(0))
                    keyed->row.id = q.value(0).toString();
            }
        });
    } catch (const StoreError& error) {
        qCWarning(logCategory("CoreDataManager")) << "Cannot give ids to" << missing.size() << "rows of"
                                                  << table << "that have none:" << error.errorDescription();
        return;
    }
    qCInfo(logCategory("CoreDataManager"))
        << "Gave ids to" << missing.size() << "rows of" << table << "that had none";
}

template <typename T> void remove(StoreContext& context, qint64 pk)
{
    context.execWrite(
        QStringLiteral("DELETE FROM %1 WHERE pk = ?").arg(QLatin1String(Entity<T>::table)), { pk });
}

} // namespace velquin::rows
