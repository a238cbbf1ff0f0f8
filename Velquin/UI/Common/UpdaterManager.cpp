#include "UI/Common/UpdaterManager.h"

#include "Platform/Defaults.h"
#include "Platform/InstallationID.h"
#include "Platform/Log.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkReply>
#include <QSysInfo>
#include <QUrlQuery>

#include <QCoroNetworkReply>

namespace velquin {

namespace {

const QLoggingCategory& lc()
{
    return logCategory("UpdaterManager");
}

constexpr qint64 kMaxFeedBytes = 64 * 1024;

bool isLoopback(const QUrl& url)
{
    if (url.host() == QLatin1String("localhost"))
        return true;
    const QHostAddress address(url.host());
    return !address.isNull() && address.isLoopback();
}

QList<int> versionParts(const QString& version)
{
    QList<int> parts;
    for (const QString& piece : version.trimmed().split(QLatin1Char('.'))) {
        int digits = 0;
        while (digits < piece.size() && piece[digits].isDigit())
            ++digits;
        parts.append(digits == 0 ? 0 : piece.left(std::min(digits, 9)).toInt());
    }
    return parts;
}

} // namespace

UpdaterManager::UpdaterManager(Defaults& defaults, QObject* parent)
    : UpdaterManager(defaults, Settings {}, parent)
{
}

UpdaterManager::UpdaterManager(Defaults& defaults, Settings settings, QObject* parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_settings(std::move(settings))
{
    if (m_settings.currentVersion.isEmpty())
        m_settings.currentVersion = QStringLiteral(VELQUIN_VERSION);
    // The user's choice from an earlier run stands.
    m_automaticallyChecks = m_defaults.boolOr(kAutomaticChecksKey, true);
    m_timer.setInterval(m_settings.interval);
    auto automaticCheck = [this] {
        // Without a feed there is nothing to ask: no check runs, and no failure is shown that
        // the user never asked for.
        if (m_automaticallyChecks && !m_checking && feedURL())
            QCoro::connect(check(), this, [](const Outcome&) {});
    };
    connect(&m_timer, &QTimer::timeout, this, automaticCheck);
    m_firstCheck.setSingleShot(true);
    connect(&m_firstCheck, &QTimer::timeout, this, [this, automaticCheck] {
        automaticCheck();
        if (m_automaticallyChecks)
            m_timer.start();
    });
    scheduleAutomaticChecks();
}

void UpdaterManager::scheduleAutomaticChecks()
{
    m_timer.stop();
    m_firstCheck.stop();
    if (!m_automaticallyChecks || !feedURL())
        return;
    // An hour after the last check (of this run or an earlier one), never sooner than the delay.
    qint64 wait = 0;
    if (const std::optional<double> last = m_defaults.numberValue(kLastCheckKey)) {
        const qint64 since = QDateTime::currentSecsSinceEpoch() - qint64(*last);
        wait = std::clamp<qint64>(
            qint64(m_settings.interval.count()) - since * 1000, 0, qint64(m_settings.interval.count()));
    }
    m_firstCheck.start(std::chrono::milliseconds(std::max<qint64>(wait, m_settings.firstCheckDelay.count())));
}

void UpdaterManager::setAutomaticallyChecks(bool on)
{
    m_defaults.setBool(kAutomaticChecksKey, on);
    const bool changed = m_automaticallyChecks != on;
    m_automaticallyChecks = on;
    scheduleAutomaticChecks();
    if (changed)
        emit automaticallyChecksChanged(on);
}

std::optional<QUrl> UpdaterManager::feedURL() const
{
    const std::optional<QString> text = m_defaults.stringValue(kFeedURLKey);
    if (!text)
        return std::nullopt;
    const QUrl url(*text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    if (url.scheme() == QLatin1String("https") || (url.scheme() == QLatin1String("http") && isLoopback(url)))
        return url;
    return std::nullopt;
}

QString UpdaterManager::systemVersion(const QString& productVersion)
{
    const QStringList parts = productVersion.split(QLatin1Char('.'));
    const QString major = parts.value(0).isEmpty() ? QStringLiteral("0") : parts.value(0);
    return major + QLatin1Char('.')
        + (parts.size() > 1 && !parts[1].isEmpty() ? parts[1] : QStringLiteral("0"));
}

QString UpdaterManager::languageCode(const QStringList& preferredLanguages)
{
    if (preferredLanguages.isEmpty())
        return QStringLiteral("und");
    const QLocale locale(preferredLanguages.first());
    if (locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage)
        return QStringLiteral("und");
    const QString code = QLocale::languageToCode(locale.language());
    return code.isEmpty() ? QStringLiteral("und") : code;
}

QList<QPair<QString, QString>> UpdaterManager::feedParameters() const
{
    return {
        { QStringLiteral("os"), systemVersion(QSysInfo::productVersion()) },
        { QStringLiteral("arch"), QSysInfo::currentCpuArchitecture() },
        { QStringLiteral("lang"), languageCode(QLocale::system().uiLanguages()) },
        { QStringLiteral("iid"), installationID(m_defaults) },
    };
}

int UpdaterManager::compareVersions(const QString& a, const QString& b)
{
    QList<int> x = versionParts(a);
    QList<int> y = versionParts(b);
    while (x.size() < y.size())
        x.append(0);
    while (y.size() < x.size())
        y.append(0);
    for (qsizetype i = 0; i < x.size(); ++i) {
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    }
    return 0;
}

void UpdaterManager::checkForUpdates()
{
    if (m_checking)
        return;
    QCoro::connect(check(), this, [](const Outcome&) {});
}

bool UpdaterManager::openAvailablePage()
{
    if (!m_outcome.newerVersion || m_outcome.page.scheme() != QLatin1String("https"))
        return false;
    return QDesktopServices::openUrl(m_outcome.page);
}

QCoro::Task<UpdaterManager::Outcome> UpdaterManager::check()
{
    Outcome outcome;
    const std::optional<QUrl> base = feedURL();
    if (!base) {
        outcome.error = QStringLiteral("No update feed is set up for this installation.");
        m_outcome = outcome;
        emit checkFinished();
        co_return outcome;
    }
    QUrl url = *base;
    QUrlQuery query(url);
    for (const auto& [key, value] : feedParameters())
        query.addQueryItem(key, QString::fromUtf8(QUrl::toPercentEncoding(value)));
    url.setQuery(query);

    m_checking = true;
    m_defaults.setNumber(kLastCheckKey, double(QDateTime::currentSecsSinceEpoch()));
    emit isCheckingChanged();
    QPointer<UpdaterManager> self(this);
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(int(m_settings.timeout.count()));
    QNetworkReply* reply = m_network.get(request);
    auto finished = qCoro(reply).waitForFinished();
    co_await std::move(finished);
    if (!self) {
        reply->deleteLater();
        co_return outcome;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 0 && status != 200) {
        outcome.error = QStringLiteral("The update feed answered with HTTP %1.").arg(status);
    } else if (reply->error() != QNetworkReply::NoError) {
        outcome.error = reply->error() == QNetworkReply::OperationCanceledError
            ? QStringLiteral("The update check timed out.")
            : QStringLiteral("The update check failed: ") + reply->errorString();
    } else {
        const QByteArray body = reply->read(kMaxFeedBytes + 1);
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
        const QJsonObject feed = document.object();
        const QUrl page(feed.value(QStringLiteral("url")).toString(), QUrl::StrictMode);
        const QString version = feed.value(QStringLiteral("version")).toString();
        if (body.size() > kMaxFeedBytes || parseError.error != QJsonParseError::NoError
            || !document.isObject() || version.isEmpty() || !version.front().isDigit()) {
            outcome.error = QStringLiteral("The update feed could not be read.");
        } else if (compareVersions(version, m_settings.currentVersion) > 0) {
            if (page.scheme() != QLatin1String("https") || page.host().isEmpty()) {
                outcome.error
                    = QStringLiteral("The update feed names no https page for version %1.").arg(version);
            } else {
                outcome.newerVersion = version;
                outcome.page = page;
            }
        }
    }
    reply->deleteLater();
    m_checking = false;
    m_outcome = outcome;
    if (outcome.error)
        qCWarning(lc()).noquote() << *outcome.error;
    emit isCheckingChanged();
    emit checkFinished();
    if (outcome.newerVersion)
        emit updateAvailable(*outcome.newerVersion, outcome.page);
    co_return outcome;
}

} // namespace velquin
