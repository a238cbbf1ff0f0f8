#pragma once

#include "UI/Panel/RecordingListing.h"

#include <QObject>
#include <QTimer>

#include <QCoroTask>

#include <functional>

namespace velquin {

class CoreDataManagerType;

// Recordings split by their creation day: today, earlier this week (the week as the user's locale
// starts it) and everything else (older, or dated after today); each newest first.
struct GroupedRecordings
{
    QList<RecordingListing> todayRecordings;
    QList<RecordingListing> thisWeekRecordings;
    QList<RecordingListing> allRecordings;
};

// The recordings grouped by date, reloaded every 3 seconds while its refresh runs. Main thread only.
class PreviousMinutesViewModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(bool isLoading READ isLoading CONSTANT)
public:
    static constexpr int kRefreshMilliseconds = 3000;

    explicit PreviousMinutesViewModel(CoreDataManagerType& store, QObject* parent = nullptr);

    const GroupedRecordings& groupedRecordings() const { return m_grouped; }
    bool isLoading() const { return false; }
    QString errorMessage() const { return m_errorMessage; }
    bool isRefreshing() const { return m_refreshTimer.isActive(); }

    QCoro::Task<void> loadRecordings();
    Q_INVOKABLE void startAutoRefresh();
    Q_INVOKABLE void stopAutoRefresh();

    // `now` in local time; the week's first day from `locale`.
    static GroupedRecordings groupRecordings(
        const QList<RecordingListing>& recordings, const QDateTime& now, const QLocale& locale = QLocale());

signals:
    void groupedRecordingsChanged();
    void errorMessageChanged();

private:
    RecordingListSource m_source;
    GroupedRecordings m_grouped;
    QString m_errorMessage;
    QTimer m_refreshTimer;
};

} // namespace velquin
