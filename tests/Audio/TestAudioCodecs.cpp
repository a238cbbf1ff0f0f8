#include "Audio/AudioFileLoader.h"
#include "Audio/CafAudioReader.h"
#include "Audio/OpusEncoder.h"

#include "AudioTestSupport.h"
#include "TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <atomic>
#include <complex>
#include <thread>

#include <csignal>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace velquin;
using test::readFile;
using test::writeFile;
using test::writePartial;

namespace {

// Normalised correlation of a and b with b shifted by `lag`.
double correlation(const std::vector<float>& a, const std::vector<float>& b, int lag, size_t from, size_t to)
{
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = from; i < to; ++i) {
        const double x = a[i];
        const double y = b[static_cast<size_t>(static_cast<std::int64_t>(i) + lag)];
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    return ab / std::sqrt(aa * bb);
}

// Share of the signal's energy at `frequency`.
double toneShare(const std::vector<float>& x, double frequency, int rate = 16000)
{
    std::complex<double> sum;
    for (size_t n = 0; n < x.size(); ++n)
        sum += static_cast<double>(x[n])
            * std::polar(1.0, -2 * M_PI * frequency * static_cast<double>(n) / rate);
    return 2 * std::norm(sum) / static_cast<double>(x.size()) / test::energy(x.data(), x.size());
}

// The smallest MP4 FFmpeg opens: a file type box and a movie box holding only its header (time
// scale 1000, duration 0, rate 1.0, volume 1.0, identity matrix): no track at all.
QByteArray mp4WithoutTracks()
{
    return QByteArray::fromHex("000000146674797069736f6d0000020069736f6d" // ftyp isom
                               "000000746d6f6f76" // moov
                               "0000006c6d76686400000000" // mvhd, version 0
                               "0000000000000000000003e800000000" // created, modified, scale, duration
                               "000100000100" // rate, volume
                               "00000000000000000000" // reserved
                               "000100000000000000000000" // matrix
                               "000000000001000000000000"
                               "000000000000000040000000"
                               "000000000000000000000000000000000000000000000000" // pre-defined
                               "00000001"); // next track id
}

} // namespace

class TestAudioCodecs : public QObject
{
    Q_OBJECT

private slots:
    void init();

    // Opus transcoder and our reader
    void opusRoundTripGivesBackExactlyTheSamples_data();
    void opusRoundTripGivesBackExactlyTheSamples();
    void opusFileCarriesPrimingAndRemainder();
    void higherBitrateMakesALargerFile();
    void existingDestinationIsReplaced();
    void failedEncodeLeavesTheDestinationAlone_data();
    void failedEncodeLeavesTheDestinationAlone();
    void unwritableDestinationIsAWriterError();
    void aWriteThatRunsOutOfRoomSaysWhy();
    void otherRatesAndChannelsAreConvertedFirst();
    void encodeRunsInTheBackgroundAndThrowsThroughTheCoroutine();
    void damagedOpusFileIsRefused();
    void aDamagedPacketBehindAGoodHeaderIsFoundByDecodingThrough();
    void absurdSizesInAHeaderAreSafe_data();
    void absurdSizesInAHeaderAreSafe();
    void opusHeaderIsCheckedBeforeAnythingIsSizedFromIt_data();
    void opusHeaderIsCheckedBeforeAnythingIsSizedFromIt();

    // Loading other files
    void loadsAWaveFileAt16kHz();
    void mixesStereoBySummingOrAveraging();
    void loadsOurOwnFilesExactly();
    void loaderErrors_data();
    void loaderErrors();
    void absurdSampleRateInAnotherFileIsRefused();
    void filesThatPointElsewhereAreRefused_data();
    void filesThatPointElsewhereAreRefused();

private:
    QString path(const QString& name) const { return m_dir->path() + QLatin1Char('/') + name; }
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestAudioCodecs::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestAudioCodecs::opusRoundTripGivesBackExactlyTheSamples_data()
{
    QTest::addColumn<int>("frames");
    QTest::newRow("empty") << 0;
    QTest::newRow("one sample") << 1;
    QTest::newRow("one packet less one") << 319;
    QTest::newRow("exactly one packet") << 320;
    QTest::newRow("packets and a bit") << 3 * 16000 + 17;
}

void TestAudioCodecs::opusRoundTripGivesBackExactlyTheSamples()
{
    QFETCH(int, frames);
    std::vector<float> input = test::sine(440, 3.5, 0.4f);
    const std::vector<float> second = test::sine(1250, 3.5, 0.2f);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] += second[i];
    input.resize(static_cast<size_t>(frames));
    writePartial(path("in.partial.caf"), input);

    QCOMPARE(OpusEncoder::encodeFile(path("in.partial.caf"), path("out.caf"), 24000), std::int64_t(frames));
    CafAudioReader reader(path("out.caf"));
    QVERIFY(reader.isOpus());
    QCOMPARE(reader.sampleRate(), 16000.0);
    QCOMPARE(reader.channels(), 1);
    QCOMPARE(reader.frameCount(), std::int64_t(frames));
    const std::vector<float> output = reader.readAll();
    QCOMPARE(output.size(), size_t(frames));

    if (frames > 16000) {
        // Same waveform, aligned to the sample: the priming was trimmed exactly.
        const size_t from = 1000;
        const size_t to = output.size() - 1000;
        const double atZero = correlation(output, input, 0, from, to);
        QVERIFY2(atZero > 0.95, qPrintable(QString::number(atZero)));
        QVERIFY(atZero > correlation(output, input, 3, from, to));
        QVERIFY(atZero > correlation(output, input, -3, from, to));
    }
}

void TestAudioCodecs::opusFileCarriesPrimingAndRemainder()
{
    writePartial(path("in.partial.caf"), test::sine(440, 1.0));
    OpusEncoder::encodeFile(path("in.partial.caf"), path("out.caf"), 24000);
    const QByteArray bytes = readFile(path("out.caf"));
    QCOMPARE(bytes.mid(8, 4), QByteArray("desc"));
    QCOMPARE(bytes.mid(28, 4), QByteArray("opus"));
    QCOMPARE(bytes.mid(40, 4), QByteArray::fromHex("00000140")); // 320 frames a packet
    QCOMPARE(bytes.mid(52, 4), QByteArray("pakt"));
    const QByteArray pakt = bytes.mid(64, 24);
    const std::int64_t packets = pakt.left(8).toHex().toLongLong(nullptr, 16);
    const std::int64_t valid = pakt.mid(8, 8).toHex().toLongLong(nullptr, 16);
    const int priming = pakt.mid(16, 4).toHex().toInt(nullptr, 16);
    const int remainder = pakt.mid(20, 4).toHex().toInt(nullptr, 16);
    QCOMPARE(valid, std::int64_t(16000));
    QCOMPARE(priming, 104); // the encoder's look-ahead at 16 kHz
    QCOMPARE(packets, std::int64_t((16000 + 104 + 319) / 320));
    QCOMPARE(packets * 320, valid + priming + remainder);
}

void TestAudioCodecs::higherBitrateMakesALargerFile()
{
    QTemporaryDir dir;
    const std::vector<float> speech = test::speech(dir.path(), QStringLiteral("s"), QStringLiteral("en-us"),
        QStringLiteral("The meeting starts at ten."));
    writePartial(path("in.partial.caf"), speech);
    OpusEncoder::encodeFile(path("in.partial.caf"), path("24k.caf"), 24000);
    OpusEncoder::encodeFile(path("in.partial.caf"), path("64k.caf"), 64000);
    const double seconds = static_cast<double>(speech.size()) / 16000;
    const double rate24 = QFileInfo(path("24k.caf")).size() * 8 / seconds;
    const double rate64 = QFileInfo(path("64k.caf")).size() * 8 / seconds;
    QVERIFY2(rate24 < 32000 && rate64 > 40000, qPrintable(QStringLiteral("%1 %2").arg(rate24).arg(rate64)));
}

void TestAudioCodecs::existingDestinationIsReplaced()
{
    writePartial(path("in.partial.caf"), test::sine(440, 0.5));
    writeFile(path("out.caf"), QByteArray(100000, 'z'));
    OpusEncoder::encodeFile(path("in.partial.caf"), path("out.caf"), 24000);
    QCOMPARE(CafAudioReader(path("out.caf")).frameCount(), std::int64_t(8000));
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden).size(), 2); // no temporary left
}

void TestAudioCodecs::failedEncodeLeavesTheDestinationAlone_data()
{
    QTest::addColumn<QByteArray>("source"); // empty: no source file at all
    QTest::addColumn<QString>("message");
    QTest::newRow("missing source") << QByteArray() << "Couldn't read source audio: ";
    QTest::newRow("garbage") << QByteArray(20000, '\x13') << "Couldn't read source audio: ";
    QTest::newRow("no audio track") << mp4WithoutTracks() << "No audio track in input file.";
    QTest::newRow("subtitles") << QByteArray("1\n00:00:01,000 --> 00:00:02,000\nHello\n\n")
                               << "Couldn't read source audio: ";
    QTest::newRow("cut CAF header") << QByteArray("caff\x00\x01\x00\x00"
                                                  "desc",
        12) << "Couldn't read source audio: ";
}

void TestAudioCodecs::failedEncodeLeavesTheDestinationAlone()
{
    QFETCH(QByteArray, source);
    QFETCH(QString, message);
    const QString input = path(source.startsWith("1\n") ? "in.srt" : "in.partial.caf");
    if (!source.isEmpty())
        writeFile(input, source);
    const QByteArray previous(5000, 'p');
    writeFile(path("out.caf"), previous);

    try {
        OpusEncoder::encodeFile(input, path("out.caf"), 24000);
        QFAIL("no error");
    } catch (const OpusEncoder::EncoderError& error) {
        QVERIFY2(error.errorDescription().startsWith(message), qPrintable(error.errorDescription()));
    }
    QCOMPARE(readFile(path("out.caf")), previous);
    if (!source.isEmpty())
        QCOMPARE(readFile(input), source);
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden).size(), source.isEmpty() ? 1 : 2);
}

void TestAudioCodecs::unwritableDestinationIsAWriterError()
{
    writePartial(path("in.partial.caf"), test::sine(440, 0.5));
    const QByteArray source = readFile(path("in.partial.caf"));
    try {
        OpusEncoder::encodeFile(path("in.partial.caf"), path("missing/out.caf"), 24000);
        QFAIL("no error");
    } catch (const OpusEncoder::EncoderError& error) {
        QCOMPARE(error.kind(), OpusEncoder::EncoderError::Kind::writerSetup);
        QVERIFY2(error.errorDescription().startsWith(QStringLiteral("Couldn't open Opus writer: ")),
            qPrintable(error.errorDescription()));
    }
    QCOMPARE(readFile(path("in.partial.caf")), source);
}

// A disk that fills up part-way through the file: the write comes up short, then fails. The error
// names the cause, and the source and the destination stay as they were. The room runs out through
// the file size limit, which fails a write the same way a full disk does (with EFBIG for ENOSPC).
void TestAudioCodecs::aWriteThatRunsOutOfRoomSaysWhy()
{
    writePartial(path("in.partial.caf"), test::sine(440, 5.0));
    const QByteArray source = readFile(path("in.partial.caf"));
    const QByteArray previous(5000, 'p');
    writeFile(path("out.caf"), previous);

    rlimit saved {};
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &saved) == 0);
    const auto savedSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = saved;
    tight.rlim_cur = 2048;
    QVERIFY(::setrlimit(RLIMIT_FSIZE, &tight) == 0);
    QString message;
    try {
        OpusEncoder::encodeFile(path("in.partial.caf"), path("out.caf"), 24000);
    } catch (const OpusEncoder::EncoderError& error) {
        message = error.errorDescription();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedSignal);

    QCOMPARE(message, QStringLiteral("Opus encode failed: ") + QString::fromLocal8Bit(std::strerror(EFBIG)));
    QCOMPARE(readFile(path("in.partial.caf")), source);
    QCOMPARE(readFile(path("out.caf")), previous);
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden).size(), 2); // no temporary left
}

void TestAudioCodecs::otherRatesAndChannelsAreConvertedFirst()
{
    test::runTool(QStringLiteral("sox"),
        { "-n", "-r", "44100", "-c", "2", path("stereo.wav"), "synth", "2", "sine", "1000", "vol", "0.5" });
    OpusEncoder::encodeFile(path("stereo.wav"), path("out.caf"), 24000);
    CafAudioReader reader(path("out.caf"));
    QCOMPARE(reader.channels(), 1);
    QVERIFY(std::abs(reader.frameCount() - 32000) <= 1);
    const std::vector<float> samples = reader.readAll();
    QVERIFY(toneShare(std::vector<float>(samples.begin() + 1000, samples.end() - 1000), 1000) > 0.9);
}

void TestAudioCodecs::encodeRunsInTheBackgroundAndThrowsThroughTheCoroutine()
{
    writePartial(path("in.partial.caf"), test::sine(440, 0.5));
    test::await(OpusEncoder::encode(path("in.partial.caf"), path("out.caf"), 24000));
    QCOMPARE(CafAudioReader(path("out.caf")).frameCount(), std::int64_t(8000));

    QVERIFY_THROWS_EXCEPTION(OpusEncoder::EncoderError,
        test::await(OpusEncoder::encode(path("missing.caf"), path("out2.caf"), 24000)));
}

void TestAudioCodecs::damagedOpusFileIsRefused()
{
    writePartial(path("in.partial.caf"), test::sine(440, 1.0));
    OpusEncoder::encodeFile(path("in.partial.caf"), path("out.caf"), 24000);
    const QByteArray whole = readFile(path("out.caf"));
    writeFile(path("cut.caf"), whole.left(whole.size() - 10));
    QVERIFY_THROWS_EXCEPTION(AudioFileError, CafAudioReader(path("cut.caf")));
}

void TestAudioCodecs::aDamagedPacketBehindAGoodHeaderIsFoundByDecodingThrough()
{
    writePartial(path("in.partial.caf"), test::sine(440, 1.0));
    QCOMPARE(OpusEncoder::encodeFile(path("in.partial.caf"), path("out.caf"), 24000), std::int64_t(16000));
    QCOMPARE(CafAudioReader::decodedFrameCount(path("out.caf")), std::int64_t(16000));

    // The first packet (after the packet table, whose size is at 56, the data chunk's header and
    // its edit count): still 20 ms by its table of contents (code 3, one frame), but its padding
    // runs past its end, so it cannot be decoded.
    QByteArray bytes = readFile(path("out.caf"));
    const qsizetype first = 64 + static_cast<qsizetype>(qFromBigEndian<qint64>(bytes.constData() + 56)) + 16;
    QVERIFY(bytes.size() > first + 3);
    bytes[first] = char(0x0b);
    bytes[first + 1] = char(0x41);
    bytes[first + 2] = char(0xff);
    writeFile(path("damaged.caf"), bytes);

    QCOMPARE(CafAudioReader(path("damaged.caf")).frameCount(), std::int64_t(16000)); // the header reads
    QVERIFY_THROWS_EXCEPTION(AudioFileError, CafAudioReader::decodedFrameCount(path("damaged.caf")));
}

void TestAudioCodecs::absurdSizesInAHeaderAreSafe_data()
{
    // A damaged file may claim anything; the reader must neither overflow nor read past its end.
    QTest::addColumn<bool>("opus");
    QTest::addColumn<int>("offset"); // of the 64-bit field overwritten with the largest size
    QTest::addColumn<int>("expectedFrames"); // -1: refused as damaged
    QTest::newRow("description chunk size") << false << 12 << -1;
    QTest::newRow("data chunk size") << false << 56 << 8000; // reads as a file cut short
    QTest::newRow("packet table size") << true << 56 << -1;
    QTest::newRow("valid frames in the packet table") << true << 72 << -1;
}

void TestAudioCodecs::absurdSizesInAHeaderAreSafe()
{
    QFETCH(bool, opus);
    QFETCH(int, offset);
    QFETCH(int, expectedFrames);
    writePartial(path("in.partial.caf"), test::sine(440, 0.5));
    QString file = path("in.partial.caf");
    if (opus) {
        OpusEncoder::encodeFile(file, path("out.caf"), 24000);
        file = path("out.caf");
    }
    QByteArray bytes = readFile(file);
    bytes.replace(offset, 8, QByteArray::fromHex("7fffffffffffffff"));
    writeFile(file, bytes);

    if (expectedFrames < 0) {
        QVERIFY_THROWS_EXCEPTION(AudioFileError, CafAudioReader(file).readAll());
        return;
    }
    CafAudioReader reader(file);
    QCOMPARE(reader.readAll().size(), size_t(expectedFrames));
}

void TestAudioCodecs::opusHeaderIsCheckedBeforeAnythingIsSizedFromIt_data()
{
    // Offsets in our Opus file: frames per packet at 40 (32 bits), then the packet table's packet
    // count at 64, valid frames at 72, priming at 80, remainder at 84 and the first packet's size
    // at 88. "Agreeing" rows also rewrite the valid frames so that the table adds up, as a
    // carefully damaged file would.
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("width"); // bytes
    QTest::addColumn<quint64>("value");
    QTest::addColumn<bool>("agreeing");
    QTest::newRow("frames per packet of 2^31, counts agreeing") << 40 << 4 << quint64(0x7fffffff) << true;
    QTest::newRow("frames per packet of no Opus duration") << 40 << 4 << quint64(1000) << true;
    QTest::newRow("packets shorter than the header says") << 40 << 4 << quint64(960) << true;
    QTest::newRow("more packets than the table holds") << 64 << 8 << (quint64(1) << 40) << true;
    QTest::newRow("a remainder of a whole packet") << 84 << 4 << quint64(320) << true;
    QTest::newRow("a packet of no bytes") << 88 << 1 << quint64(0) << false;
}

void TestAudioCodecs::opusHeaderIsCheckedBeforeAnythingIsSizedFromIt()
{
    QFETCH(int, offset);
    QFETCH(int, width);
    QFETCH(quint64, value);
    QFETCH(bool, agreeing);
    writePartial(path("in.partial.caf"), test::sine(440, 0.5));
    OpusEncoder::encodeFile(path("in.partial.caf"), path("out.caf"), 24000);
    QByteArray bytes = readFile(path("out.caf"));
    auto field = [&](int at, int size) {
        quint64 v = 0;
        for (int i = 0; i < size; ++i)
            v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    auto setField = [&](int at, int size, quint64 v) {
        for (int i = size - 1; i >= 0; --i, v >>= 8)
            bytes[at + i] = char(v & 0xff);
    };
    setField(offset, width, value);
    if (agreeing)
        setField(72, 8, field(64, 8) * field(40, 4) - field(80, 4) - field(84, 4));
    writeFile(path("damaged.caf"), bytes);

    // Refused when opened: no caller can size a buffer by its frame count.
    try {
        CafAudioReader reader(path("damaged.caf"));
        QFAIL(qPrintable(QStringLiteral("opened with %1 frames").arg(reader.frameCount())));
    } catch (const AudioFileError& error) {
        QCOMPARE(error.kind(), AudioFileError::Kind::damaged);
    }
}

void TestAudioCodecs::loadsAWaveFileAt16kHz()
{
    test::runTool(QStringLiteral("sox"),
        { "-n", "-r", "16000", "-c", "1", "-b", "16", path("tone.wav"), "synth", "1", "sine", "440", "vol",
            "0.5" });
    const std::vector<float> samples = AudioFileLoader::load(path("tone.wav"));
    QCOMPARE(samples.size(), size_t(16000));
    const double rms = std::sqrt(test::energy(samples.data(), samples.size()) / 16000);
    QVERIFY2(std::abs(rms - 0.5 / std::sqrt(2.0)) < 0.01, qPrintable(QString::number(rms)));
    QVERIFY(toneShare(samples, 440) > 0.99);
}

void TestAudioCodecs::mixesStereoBySummingOrAveraging()
{
    test::runTool(QStringLiteral("sox"),
        { "-n", "-r", "44100", "-c", "2", path("stereo.wav"), "synth", "1.5", "sine", "700", "vol", "0.3" });
    const std::vector<float> averaged = AudioFileLoader::load(path("stereo.wav"));
    const std::vector<float> summed
        = AudioFileLoader::load(path("stereo.wav"), AudioFileLoader::ChannelMix::Sum);
    QCOMPARE(averaged.size(), size_t(24000));
    QCOMPARE(summed.size(), averaged.size());
    const double ratio
        = test::energy(summed.data(), summed.size()) / test::energy(averaged.data(), averaged.size());
    QVERIFY(std::abs(ratio - 4.0) < 0.01);
    QVERIFY(toneShare(std::vector<float>(averaged.begin() + 500, averaged.end() - 500), 700) > 0.95);
}

void TestAudioCodecs::loadsOurOwnFilesExactly()
{
    const std::vector<float> input = test::sine(300, 0.7, 0.25f);
    writePartial(path("in.partial.caf"), input);
    OpusEncoder::encodeFile(path("in.partial.caf"), path("out.caf"), 24000);
    QCOMPARE(AudioFileLoader::load(path("in.partial.caf")), CafAudioReader(path("in.partial.caf")).readAll());
    QCOMPARE(AudioFileLoader::load(path("out.caf")), CafAudioReader(path("out.caf")).readAll());
}

void TestAudioCodecs::loaderErrors_data()
{
    QTest::addColumn<QByteArray>("content"); // empty: no file
    QTest::addColumn<int>("kind");
    QTest::newRow("missing") << QByteArray() << int(AudioFileError::Kind::cannotOpen);
    QTest::newRow("a movie without tracks") << mp4WithoutTracks() << int(AudioFileError::Kind::noAudioTrack);
    QTest::newRow("subtitles") << QByteArray("1\n00:00:01,000 --> 00:00:02,000\nHello\n\n")
                               << int(AudioFileError::Kind::unsupported);
}

void TestAudioCodecs::loaderErrors()
{
    QFETCH(QByteArray, content);
    QFETCH(int, kind);
    if (!content.isEmpty())
        writeFile(path("file.srt"), content);
    try {
        AudioFileLoader::load(path("file.srt"));
        QFAIL("no error");
    } catch (const AudioFileError& error) {
        QCOMPARE(int(error.kind()), kind);
        QVERIFY(!error.errorDescription().isEmpty());
    }
}

void TestAudioCodecs::absurdSampleRateInAnotherFileIsRefused()
{
    // A wave file whose header says 1 Hz: converted to 16 kHz, its second of audio would ask for
    // 16000 times as many samples.
    test::runTool(QStringLiteral("sox"),
        { "-n", "-r", "16000", "-c", "1", "-b", "16", path("tone.wav"), "synth", "1", "sine", "440" });
    QByteArray bytes = readFile(path("tone.wav"));
    QCOMPARE(bytes.mid(24, 4), QByteArray::fromHex("803e0000")); // 16000, little-endian
    bytes.replace(24, 8, QByteArray::fromHex("0100000002000000")); // 1 Hz, 2 bytes a second
    writeFile(path("slow.wav"), bytes);
    try {
        AudioFileLoader::load(path("slow.wav"));
        QFAIL("loaded");
    } catch (const AudioFileError& error) {
        QCOMPARE(error.kind(), AudioFileError::Kind::unsupported);
    }
}

void TestAudioCodecs::filesThatPointElsewhereAreRefused_data()
{
    // %1: another audio file of the user's, %2: an address on this machine.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("content");
    QTest::newRow("playlist naming a file")
        << "meeting.m3u8"
        << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.0,\nfile://%1\n#EXT-X-ENDLIST\n";
    QTest::newRow("playlist naming an address")
        << "meeting.m3u8"
        << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.0,\n%2\n#EXT-X-ENDLIST\n";
    QTest::newRow("concatenation list") << "meeting.ffconcat"
                                        << "ffconcat version 1.0\nfile private.wav\n";
    QTest::newRow("concatenation list naming an address") << "meeting.ffconcat"
                                                          << "ffconcat version 1.0\nfile '%2'\n";
    QTest::newRow("playlist named like audio")
        << "meeting.wav"
        << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.0,\nfile://%1\n#EXT-X-ENDLIST\n";
}

void TestAudioCodecs::filesThatPointElsewhereAreRefused()
{
    QFETCH(QString, name);
    QFETCH(QString, content);
    test::runTool(QStringLiteral("sox"),
        { "-n", "-r", "16000", "-c", "1", "-b", "16", path("private.wav"), "synth", "1", "sine", "440" });

    // A listener that counts whoever connects and hangs up on them.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(listener >= 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    QVERIFY(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::listen(listener, 4) == 0
        && ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    std::atomic<int> connections { 0 };
    std::thread server([&] {
        for (int client; (client = ::accept(listener, nullptr, nullptr)) >= 0;) {
            ++connections;
            ::close(client);
        }
    });
    const QString url = QStringLiteral("http://127.0.0.1:%1/private.wav").arg(ntohs(address.sin_port));
    writeFile(path(name), content.arg(path("private.wav"), url).toUtf8());

    bool refused = false;
    try {
        AudioFileLoader::load(path(name));
    } catch (const AudioFileError&) {
        refused = true;
    }
    ::shutdown(listener, SHUT_RDWR);
    server.join();
    ::close(listener);
    QVERIFY(refused);
    QCOMPARE(connections.load(), 0);
}

QTEST_GUILESS_MAIN(TestAudioCodecs)
#include "TestAudioCodecs.moc"
