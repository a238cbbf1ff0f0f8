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

#include <QTemporaryDir>
#include <QThread>

#include <cmath>

namespace velquin::test {

PrivateSoundServer::PrivateSoundServer()
{
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/velquin-pulse-XXXXXX"));
    dir.setAutoRemove(false);
    m_folder = dir.path();
    QDir().mkpath(m_folder + QStringLiteral("/runtime"));
    QFile::setPermissions(m_folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile::setPermissions(m_folder + QStringLiteral("/runtime"),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    m_hadServer = qEnvironmentVariableIsSet("PULSE_SERVER");
    m_savedServer = qgetenv("PULSE_SERVER");
    qputenv(
        "PULSE_SERVER", QFile::encodeName(QStringLiteral("unix:") + m_folder + QStringLiteral("/native")));
}

PrivateSoundServer::~PrivateSoundServer()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(3000)) {
            m_process->kill();
            m_process->waitForFinished(3000);
        }
    }
    if (m_hadServer)
        qputenv("PULSE_SERVER", m_savedServer);
    else
        qunsetenv("PULSE_SERVER");
    QDir(m_folder).removeRecursively();
}

bool PrivateSoundServer::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

bool PrivateSoundServer::start()
{
    if (isRunning())
        return true;
    QFile::remove(m_folder + QStringLiteral("/native"));
    m_process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_folder + QStringLiteral("/runtime"));
    environment.remove(QStringLiteral("PULSE_SERVER"));
    // On a session bus where another sound server is registered, a second one gives way and exits.
    // Without a bus address but with a display, D-Bus would find (or start) a bus through the X
    // server, shared by every private server of the tests running at once: no display either.
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    environment.remove(QStringLiteral("DISPLAY"));
    m_process->setProcessEnvironment(environment);
    m_process->setStandardOutputFile(m_folder + QStringLiteral("/pulse.out"));
    m_process->setStandardErrorFile(m_folder + QStringLiteral("/pulse.err"));
    const QString socket = m_folder + QStringLiteral("/native");
    m_process->start(QStringLiteral("pulseaudio"),
        // A server whose test crashed goes away by itself 20 s after its last client.
        { QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=20"),
            QStringLiteral("--disallow-exit"), QStringLiteral("-n"), QStringLiteral("--use-pid-file=no"),
            QStringLiteral("--load=module-native-protocol-unix socket=") + socket,
            QStringLiteral(
                "--load=module-null-sink sink_name=ci_out sink_properties=device.description=Test-Output"),
            QStringLiteral(
                "--load=module-null-sink sink_name=ci_out2 sink_properties=device.description=Test-Output-2"),
            QStringLiteral("--load=module-null-sink sink_name=ci_mic_feed rate=16000 channels=1 "
                           "sink_properties=device.description=Test-Mic-Feed"),
            QStringLiteral("--load=module-remap-source master=ci_mic_feed.monitor source_name=ci_mic "
                           "source_properties=device.description=Test-Microphone") });
    if (!m_process->waitForStarted(5000)) {
        m_error = QStringLiteral("pulseaudio could not be started: ") + m_process->errorString();
        return false;
    }
    for (int i = 0; i < 100; ++i) {
        QProcess probe;
        probe.start(QStringLiteral("pactl"), { QStringLiteral("info") });
        if (probe.waitForFinished(2000) && probe.exitCode() == 0) {
            bool ok = false;
            pactl({ QStringLiteral("set-default-sink"), QString(kTestOutput) }, &ok);
            pactl({ QStringLiteral("set-default-source"), QString(kTestMicrophone) }, &ok);
            return ok;
        }
        if (m_process->state() != QProcess::Running)
            break;
        QThread::msleep(50);
    }
    QFile log(m_folder + QStringLiteral("/pulse.err"));
    log.open(QIODevice::ReadOnly);
    m_error = QStringLiteral("pulseaudio did not answer: ") + QString::fromUtf8(log.readAll().right(2000));
    return false;
}

void PrivateSoundServer::kill()
{
    if (!isRunning())
        return;
    m_process->kill();
    m_process->waitForFinished(5000);
}

double toneAmplitude(const float* samples, std::size_t count, double frequency, double rate)
{
    if (count == 0)
        return 0;
    const double w = 2.0 * M_PI * frequency / rate;
    const double coefficient = 2.0 * std::cos(w);
    double s1 = 0;
    double s2 = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double s0 = samples[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2.0 * std::sqrt(std::max(0.0, power)) / static_cast<double>(count);
}

} // namespace velquin::test
