#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

namespace velquin::test {

// The headless sound server that scripts/services.sh starts: outputs "ci_out" (the default) and
// "ci_out2", and the microphone "ci_mic", which hears what is played into "ci_mic_feed".
inline constexpr const char* kTestOutput = "ci_out";
inline constexpr const char* kTestOutput2 = "ci_out2";
inline constexpr const char* kTestMicrophone = "ci_mic";
inline constexpr const char* kTestMicrophoneFeed = "ci_mic_feed";

// True when the test sound server runs; otherwise the message a test fails with.
bool soundServerAvailable();
QString soundServerMissingMessage();

// Runs pactl with `arguments` and returns its output; an empty string and a warning on failure.
QString pactl(const QStringList& arguments, bool* ok = nullptr);

// Makes a WAV file with sox (`soxArguments` after the output name, e.g. "synth 3 sine 440").
QString makeWave(
    const QString& folder, const QString& name, int rate, int channels, const QStringList& soxArguments);

// Plays a file with paplay to `device` (empty: the default output) until it ends or the object
// goes; the player is stopped by its own pid.
class Player
{
public:
    Player(const QString& file, const QString& device = {}, const QStringList& extra = {});
    ~Player();
    void waitForEnd(int milliseconds = 30000);
    qint64 processID() const;

private:
    std::unique_ptr<QProcess> m_process;
};

} // namespace velquin::test

namespace velquin::test {

// A sound server of one test program alone, for tests that switch its defaults, remove devices or
// kill it: the same devices as the shared one (see above). While it lives, PULSE_SERVER points this
// process and the programs it starts (pactl, paplay) at it.
class PrivateSoundServer
{
public:
    PrivateSoundServer();
    ~PrivateSoundServer();
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    // Starts the server and waits until it answers; false (with the reason in lastError()) when it
    // cannot.
    bool start();
    // Ends the server at once (SIGKILL), as a crash would.
    void kill();
    bool isRunning() const;
    QString lastError() const { return m_error; }

private:
    QString m_folder;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_savedServer;
    bool m_hadServer = false;
    QString m_error;
};

// Goertzel magnitude of `frequency` in `samples` at `rate`, as the amplitude of a sine.
double toneAmplitude(const float* samples, std::size_t count, double frequency, double rate = 16000);

} // namespace velquin::test
