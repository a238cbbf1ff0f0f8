#include "SoundTestSupport.h"

#include <QDebug>
#include <QDir>

namespace velquin::test {

bool soundServerAvailable()
{
    return !qEnvironmentVariableIsEmpty("VELQUIN_TEST_SOUND_SERVER");
}

QString soundServerMissingMessage()
{
    return QStringLiteral(
        "This test needs the headless PulseAudio that ./scripts/test.sh starts (VELQUIN_TEST_SOUND_SERVER "
        "is not set). Run it through ./scripts/test.sh, or: bash -c 'source scripts/services.sh; "
        "start_test_services; <test binary>; stop_test_services'");
}

QString pactl(const QStringList& arguments, bool* ok)
{
    QProcess process;
    process.start(QStringLiteral("pactl"), arguments);
    const bool finished = process.waitForFinished(10000);
    const bool success = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (ok)
        *ok = success;
    if (!success) {
        qWarning().noquote() << "pactl" << arguments.join(' ') << "failed:" << process.readAllStandardError();
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

QString makeWave(
    const QString& folder, const QString& name, int rate, int channels, const QStringList& soxArguments)
{
    const QString path = QDir(folder).filePath(name);
    QProcess sox;
    sox.start(QStringLiteral("sox"),
        QStringList { QStringLiteral("-n"), QStringLiteral("-r"), QString::number(rate), QStringLiteral("-c"),
            QString::number(channels), QStringLiteral("-b"), QStringLiteral("16"), path }
            + soxArguments);
    if (!sox.waitForFinished(30000) || sox.exitCode() != 0) {
        qWarning().noquote() << "sox failed:" << sox.readAllStandardError();
        return {};
    }
    return path;
}

Player::Player(const QString& file, const QString& device, const QStringList& extra)
    : m_process(std::make_unique<QProcess>())
{
    QStringList arguments = extra;
    if (!device.isEmpty())
        arguments << QStringLiteral("--device=") + device;
    arguments << file;
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->start(QStringLiteral("paplay"), arguments);
    m_process->waitForStarted(5000);
}

Player::~Player()
{
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(3000)) {
            m_process->kill();
            m_process->waitForFinished(3000);
        }
    }
}

void Player::waitForEnd(int milliseconds)
{
    m_process->waitForFinished(milliseconds);
}

qint64 Player::processID() const
{
    return m_process->processId();
}

} // namespace velquin::test
