#include "UI/Panel/PreviousMinutesViewModel.h"

#include "Platform/Error.h"

#include <QLocale>
#include <QPointer>

#include <algorithm>

namespace velquin {

PreviousMinutesViewModel::PreviousMinutesViewModel(CoreDataManagerType& store, QObject* parent)
    : QObject(parent)
    , m_source(store)
{
    m_refreshTimer.setInterval(kRefreshMilliseconds);
    connect(&m_refreshTimer, &QTimer::timeout, this, [this] { loadRecordings(); });
}

QCoro::Task<void> PreviousMinutesViewModel::loadRecordings()
{
    QPointer<PreviousMinutesViewModel> self(this);
    QList<RecordingListing> listing;
    std::optional<QString> failure;
    try {
        auto fetch = m_source.fetchListing();
        listing = co_await std::move(fetch);
    } catch (const std::exception& error) {
        const auto* described = dynamic_cast<const Error*>(&error);
        failure = described ? described->errorDescription() : QString::fromUtf8(error.what());
    }
    if (!self)
        co_return;
    if (failure) {
        m_errorMessage = QStringLiteral("Failed to load recordings: ") + *failure;
        emit errorMessageChanged();
        co_return;
    }
    m_grouped = groupRecordings(listing, QDateTime::currentDateTime());
    emit groupedRecordingsChanged();
}

void PreviousMinutesViewModel::startAutoRefresh()
{
    m_refreshTimer.start(); // restarts a running timer: there is never more than one
}

void PreviousMinutesViewModel::stopAutoRefresh()
{
    m_refreshTimer.stop();
}

GroupedRecordings PreviousMinutesViewModel::groupRecordings(
    const QList<RecordingListing>& recordings, const QDateTime& now, const QLocale& locale)
{
    const QDate today = now.toLocalTime().date();
    const int firstDay = int(locale.firstDayOfWeek()); // 1 = Monday ... 7 = Sunday
    const int back = (today.dayOfWeek() - firstDay + 7) % 7;
    const QDate weekStart = today.addDays(-back);
    GroupedRecordings grouped;
    for (const RecordingListing& recording : recordings) {
        const QDate day = recording.createdAt.toLocalTime().date();
        if (day == today)
            grouped.todayRecordings.append(recording);
        else if (day >= weekStart && day < today)
            grouped.thisWeekRecordings.append(recording);
        else
            grouped.allRecordings.append(recording);
    }
    auto newestFirst = [](QList<RecordingListing>& list) {
        std::stable_sort(list.begin(), list.end(),
            [](const RecordingListing& a, const RecordingListing& b) { return a.createdAt > b.createdAt; });
    };
    newestFirst(grouped.todayRecordings);
    newestFirst(grouped.thisWeekRecordings);
    newestFirst(grouped.allRecordings);
    return grouped;
}

} // namespace velquin
