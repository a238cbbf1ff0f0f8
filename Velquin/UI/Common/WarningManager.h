#pragma once

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>

#include <functional>

namespace velquin {

enum class WarningSeverity { info, warning, error };

// One entry of the warnings list the panel shows. At most one item per id is in the list.
struct WarningItem
{
    QString id;
    QString title;
    QString message; // what the user should do
    QString icon; // a theme icon name
    WarningSeverity severity = WarningSeverity::warning;

    friend bool operator==(const WarningItem&, const WarningItem&) = default;
};

class WarningManagerType
{
public:
    virtual ~WarningManagerType() = default;
    virtual QList<WarningItem> activeWarnings() const = 0;
    // Calls `receiver` with the current list at once and with the new list after every change, for
    // as long as `context` lives.
    virtual QMetaObject::Connection subscribeWarnings(
        QObject* context, std::function<void(const QList<WarningItem>&)> receiver)
        = 0;
    // Appends unless an item with the same id is there (the existing item is kept).
    virtual void addWarning(const WarningItem& item) = 0;
    virtual void removeWarning(const QString& id) = 0;
    // Replaces the first item with the same id in place, else appends.
    virtual void updateWarning(const WarningItem& item) = 0;
};

// The application's one warnings list, in insertion order. Main thread only.
class WarningManager : public QObject, public WarningManagerType
{
    Q_OBJECT
public:
    explicit WarningManager(QObject* parent = nullptr);

    QList<WarningItem> activeWarnings() const override { return m_activeWarnings; }
    QMetaObject::Connection subscribeWarnings(
        QObject* context, std::function<void(const QList<WarningItem>&)> receiver) override;
    void addWarning(const WarningItem& item) override;
    void removeWarning(const QString& id) override;
    void updateWarning(const WarningItem& item) override;

signals:
    // After every change of the list (every call that was not a no-op).
    void activeWarningsChanged(const QList<velquin::WarningItem>& warnings);

private:
    void publish(QList<WarningItem> warnings);
    QList<WarningItem> m_activeWarnings;
};

} // namespace velquin
