/*
 * Keeps the user's preferences in one row, found by a fixed default id and created on first use.
 * Reads go through fetchOrCreate, and each setter hands a small change function to update, which
 * loads, alters and saves the row in one write transaction. Store failures reach callers as
 * LLMError::dataAccessError. The coroutines contain no co_await, so their database work runs
 * without suspending, on the view connection and its thread.
 */
#include "Store/UserPreferencesRepository.h"

#include "Store/StoreRows.h"

namespace velquin {

namespace {

using Row = rows::Keyed<UserPreferences>;


} // namespace

UserPreferencesRepository::UserPreferencesRepository(
    CoreDataManagerType& coreDataManager, QString defaultPreferencesId, Clock clock)
    : m_coreDataManager(coreDataManager)
    , m_defaultPreferencesId(std::move(defaultPreferencesId))
    , m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTimeUtc(); }))
{
}

UserPreferences UserPreferencesRepository::creationValues() const
{
    UserPreferences row;
    row.id = m_defaultPreferencesId;
    // Read once, so that both dates of a new row are identical.
    const QDateTime now = m_clock();
    row.createdAt = now;
    row.modifiedAt = now;
    row.autoSummarizeEnabled = true;
    row.selectedProvider = rawValue(LLMProvider::mlx);
    row.autoDetectMeetings = false;
    row.autoStopRecording = false;
    return row;
}

UserPreferencesInfo UserPreferencesRepository::fetchOrCreate()
{
    StoreContext& context = m_coreDataManager.viewContext();
    // Used both outside and inside the transaction, so the two lookups cannot drift apart.
    const auto find = [&] {
        return rows::fetchFirst<UserPreferences>(
            context, QStringLiteral("WHERE id = ?"), { m_defaultPreferencesId });
    };
    // The usual case ends here, without taking the write lock that creating a row needs.
    if (std::optional<Row> found = context.read(find))
        return UserPreferencesInfo::fromRow(found->row);
    return context.write([&] {
        // Looked up again inside the transaction: another connection may have created it meanwhile.
        if (std::optional<Row> found = find())
            return UserPreferencesInfo::fromRow(found->row);
        const UserPreferences row = creationValues();
        rows::insert(context, row);
        // No need to read the row back: the creation values include the id and both dates, so
        // fromRow has no gaps to fill in them.
        return UserPreferencesInfo::fromRow(row);
    });
}

// The row is read inside the transaction that writes it, so a change made through another
// connection cannot slip in between and be lost. If `change` throws, nothing is saved.
void UserPreferencesRepository::update(const std::function<void(UserPreferences&)>& change)
{
    StoreContext& context = m_coreDataManager.viewContext();
    context.write([&] {
        std::optional<Row> found = rows::fetchFirst<UserPreferences>(
            context, QStringLiteral("WHERE id = ?"), { m_defaultPreferencesId });
        if (found) {
            // `change` works on a copy because updateChanged needs the untouched row to find which
            // columns differ.
            UserPreferences changed = found->row;
            change(changed);
            // Set after `change`, so it overrides any value given there. A new time also counts as
            // a difference, so setting a preference to its present value still updates the row.
            changed.modifiedAt = m_clock();
            rows::updateChanged(context, found->pk, found->row, changed);
        } else {
            // If updateAutoSummarizeEnabled(false) is the first call ever, one insert stores false
            // for that setting and the creation values for the others.
            UserPreferences row = creationValues();
            change(row); // the value being set wins over its creation value
            rows::insert(context, row);
        }
    });
}

QCoro::Task<UserPreferencesInfo> UserPreferencesRepository::fetchPreferences()
{
    co_return reportingDataAccess([&] { return fetchOrCreate(); });
}

QCoro::Task<void> UserPreferencesRepository::updateSelectedLLMModelID(std::optional<QString> id)
{
    reportingDataAccess([&] { update([&](UserPreferences& row) { row.selectedLLMModelID = id; }); });
    co_return;
}

QCoro::Task<void> UserPreferencesRepository::updateSelectedProvider(LLMProvider provider)
{
    // Stored as the text from rawValue, which UserPreferencesInfo::fromRow matches when reading;
    // the two must agree on the spelling.
    reportingDataAccess(
        [&] { update([&](UserPreferences& row) { row.selectedProvider = rawValue(provider); }); });
    co_return;
}

QCoro::Task<void> UserPreferencesRepository::updateAutoDetectMeetings(bool enabled)
{
    reportingDataAccess([&] { update([&](UserPreferences& row) { row.autoDetectMeetings = enabled; }); });
    co_return;
}

QCoro::Task<void> UserPreferencesRepository::updateAutoSummarizeEnabled(bool enabled)
{
    reportingDataAccess([&] { update([&](UserPreferences& row) { row.autoSummarizeEnabled = enabled; }); });
    co_return;
}

QCoro::Task<void> UserPreferencesRepository::updateSummaryPromptTemplate(
    std::optional<QString> promptTemplate)
{
    // An absent template is stored as NULL, which clears any earlier one.
    reportingDataAccess(
        [&] { update([&](UserPreferences& row) { row.summaryPromptTemplate = promptTemplate; }); });
    co_return;
}

QCoro::Task<void> UserPreferencesRepository::updateOnboarded(bool onboarded)
{
    reportingDataAccess([&] { update([&](UserPreferences& row) { row.onboarded = onboarded; }); });
    co_return;
}

} // namespace velquin
