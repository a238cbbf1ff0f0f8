#pragma once

#include <QNetworkAccessManager>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <optional>

namespace velquin {

class Defaults;

// Our update check. It fetches the update feed (a small JSON object {"version", "url"}) with four
// parameters (os, arch, lang, iid), compares the version with this program's, and when a newer one
// exists tells the user and offers its page. It never downloads or runs anything itself.
//
// The feed's address comes from the settings ("velquin.updates.feedURL", https; http only on the
// loopback address); none is built in, so without it no check runs. The automatic-check switch is
// the user's and is kept across launches ("velquin.updates.automaticChecks", on when absent).
// Main thread only.
class UpdaterManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool automaticallyChecks READ automaticallyChecks WRITE setAutomaticallyChecks NOTIFY
            automaticallyChecksChanged)
    Q_PROPERTY(QString availableVersion READ availableVersion NOTIFY checkFinished)
    Q_PROPERTY(QString lastError READ lastError NOTIFY checkFinished)
    Q_PROPERTY(bool isChecking READ isChecking NOTIFY isCheckingChanged)
public:
    static inline const QString kFeedURLKey = QStringLiteral("velquin.updates.feedURL");
    static inline const QString kAutomaticChecksKey = QStringLiteral("velquin.updates.automaticChecks");
    // When the last check ran (seconds since 1970), so the hourly rhythm survives restarts.
    static inline const QString kLastCheckKey = QStringLiteral("velquin.updates.lastCheck");

    struct Settings
    {
        QString currentVersion; // default: this program's
        std::chrono::milliseconds interval { std::chrono::hours(1) };
        std::chrono::milliseconds timeout { std::chrono::seconds(30) };
        // The first automatic check after start waits at least this long (start-up comes first).
        std::chrono::milliseconds firstCheckDelay { std::chrono::seconds(10) };
    };

    struct Outcome
    {
        std::optional<QString> newerVersion; // set when the feed names a newer version
        QUrl page; // its page (https)
        std::optional<QString> error; // the check failed: why
    };

    explicit UpdaterManager(Defaults& defaults, QObject* parent = nullptr);
    UpdaterManager(Defaults& defaults, Settings settings, QObject* parent = nullptr);

    bool automaticallyChecks() const { return m_automaticallyChecks; }
    void setAutomaticallyChecks(bool on);
    QString availableVersion() const { return m_outcome.newerVersion.value_or(QString()); }
    QUrl availablePage() const { return m_outcome.page; }
    QString lastError() const { return m_outcome.error.value_or(QString()); }
    bool isChecking() const { return m_checking; }

    // A check the user asked for (its outcome is published either way).
    Q_INVOKABLE void checkForUpdates();
    // Opens the page of the newer version in the browser.
    Q_INVOKABLE bool openAvailablePage();
    QCoro::Task<Outcome> check();

    // The feed's address from the settings, when it is one we may fetch.
    std::optional<QUrl> feedURL() const;
    // os, arch, lang, iid, in that order, computed afresh for every request.
    QList<QPair<QString, QString>> feedParameters() const;

    // "1.2.10" > "1.2.9"; missing parts count as 0; anything after a number's digits is ignored.
    static int compareVersions(const QString& a, const QString& b);
    static QString languageCode(const QStringList& preferredLanguages);
    static QString systemVersion(const QString& productVersion);

signals:
    void automaticallyChecksChanged(bool on);
    void isCheckingChanged();
    void checkFinished();
    // A newer version exists (automatic and asked-for checks alike).
    void updateAvailable(const QString& version, const QUrl& page);

private:
    void scheduleAutomaticChecks();

    Defaults& m_defaults;
    Settings m_settings;
    bool m_automaticallyChecks = true;
    bool m_checking = false;
    Outcome m_outcome;
    QTimer m_timer;
    QTimer m_firstCheck;
    QNetworkAccessManager m_network;
};

} // namespace velquin
