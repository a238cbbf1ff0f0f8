#include "HubTestPeer.h"
#include "TaskErrors.h"
#include "TestEnvironment.h"

#include "ModelHub/ModelHubClient.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMutex>
#include <QSet>
#include <QThread>
#include <QTimer>
#include <QtTest>

using namespace velquin;
using namespace velquin::test;
using namespace std::chrono_literals;

namespace {

const QStringList kPatterns { "*.safetensors", "*.json", "*.jinja", "*.txt", "*.model" };

// The stall limit is generous unless a test waits for it, so a loaded machine does not turn
// slow answers into time-outs.
ModelHubClient::Configuration configurationFor(
    const HubTestPeer& peer, const QString& cache, std::chrono::milliseconds stall = 10s)
{
    ModelHubClient::Configuration configuration;
    configuration.endpoint = peer.endpoint();
    configuration.cacheDirectory = cache;
    configuration.listingTimeouts = { 2s, 5s };
    configuration.downloadStallTimeout = stall;
    configuration.readBufferBytes = 64 * 1024;
    return configuration;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Every file below `folder`, hidden ones included, relative to it.
QStringList filesBelow(const QString& folder)
{
    QStringList names;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        names.append(QDir(folder).relativeFilePath(it.next()));
    names.sort();
    return names;
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

} // namespace

class TestModelHub : public QObject
{
    Q_OBJECT

private slots:
    void globMatching_data();
    void globMatching();
    void repositoryIds_data();
    void repositoryIds();
    void listsMatchingFilesWithSizes();
    void refusesUnsafeNames_data();
    void refusesUnsafeNames();
    void downloadsSnapshotWithProgress();
    void zeroSizedFilesStillReportProgress();
    void failedDownloadsKeepWhatWasStored_data();
    void failedDownloadsKeepWhatWasStored();
    void listingFailuresAreClear_data();
    void listingFailuresAreClear();
    void cancelLeavesNoFile();
    void followsRedirectsToAnotherHost_data();
    void followsRedirectsToAnotherHost();
    void refusesUnsafeRedirects();
    void neverFollowsLinksInTheCache();
    void keepsFilesAlreadyComplete();
    void keptFilesMustMatchTheListedHash_data();
    void keptFilesMustMatchTheListedHash();
    void clearsLeftoversOfKilledDownloads();
    void diskWorkRunsOffTheMainThread();
    void failedWriteStopsTheTransferAndKeepsTheEarlierCopy();
    void pinnedFilesAreCheckedAgainstTheTable_data();
    void pinnedFilesAreCheckedAgainstTheTable();
    void malformedPinsAreRefusedUnfetched();

private:
    TestEnvironment m_environment;
};

void TestModelHub::globMatching_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("glob");
    QTest::addColumn<bool>("matches");
    QTest::newRow("suffix") << "model.safetensors"
                            << "*.safetensors" << true;
    QTest::newRow("nested suffix") << "sub/model.safetensors"
                                   << "*.safetensors" << true;
    QTest::newRow("other suffix") << "model.safetensors.index"
                                  << "*.safetensors" << false;
    QTest::newRow("exact") << "config.json"
                           << "config.json" << true;
    QTest::newRow("exact differs") << "config.jsonx"
                                   << "config.json" << false;
    QTest::newRow("question mark") << "a1.txt"
                                   << "a?.txt" << true;
    QTest::newRow("backtracking") << "aXbXc.json"
                                  << "a*b*.json" << true;
    QTest::newRow("empty path") << ""
                                << "*" << true;
}

void TestModelHub::globMatching()
{
    QFETCH(QString, path);
    QFETCH(QString, glob);
    QFETCH(bool, matches);
    QCOMPARE(ModelHubClient::matchesGlob(path, glob), matches);
}

void TestModelHub::repositoryIds_data()
{
    QTest::addColumn<QString>("repo");
    QTest::addColumn<bool>("valid");
    QTest::newRow("catalogue") << "mlx-community/gemma-4-e2b-it-OptiQ-4bit" << true;
    QTest::newRow("dots") << "lmstudio-community/Qwen3-8B-MLX-4bit" << true;
    QTest::newRow("no owner") << "model" << false;
    QTest::newRow("traversal") << "../model" << false;
    QTest::newRow("double dot inside") << "owner/a..b" << false;
    QTest::newRow("three parts") << "a/b/c" << false;
    QTest::newRow("absolute") << "/owner/model" << false;
}

void TestModelHub::repositoryIds()
{
    QFETCH(QString, repo);
    QFETCH(bool, valid);
    QCOMPARE(ModelHubClient::isValidRepositoryId(repo), valid);
    ModelHubClient hub(
        ModelHubClient::Configuration { "https://hub.example", m_environment.root() + "/cache" });
    QCOMPARE(hub.localFolder(repo).isEmpty(), !valid);
}

void TestModelHub::listsMatchingFilesWithSizes()
{
    HubTestPeer peer;
    peer.addFile("config.json", { "{}" });
    peer.addFile("model.safetensors", { std::string(1000, 'x'), std::nullopt, false, true });
    peer.addFile("README.md", { "readme" });
    peer.addFile("sub/tokenizer.model", { "tok", std::nullopt, true });
    ModelHubClient hub(configurationFor(peer, m_environment.root() + "/list"));

    const QList<HubFile> files = await(hub.listFiles("owner/model", "main", kPatterns));
    QCOMPARE(files.size(), 3);
    QCOMPARE(files[0], (HubFile { "config.json", 2, std::nullopt }));
    QCOMPARE(files[1].path, QStringLiteral("model.safetensors"));
    QCOMPARE(files[1].size, std::optional<qint64>(1000));
    QVERIFY(files[1].sha256 && files[1].sha256->size() == 64);
    QCOMPARE(files[2], (HubFile { "sub/tokenizer.model", std::nullopt, std::nullopt }));
}

void TestModelHub::refusesUnsafeNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("parent") << "../evil.json";
    QTest::newRow("nested parent") << "a/../../evil.json";
    QTest::newRow("absolute") << "/tmp/evil.json";
    QTest::newRow("dot segment") << "a/./evil.json";
    QTest::newRow("empty segment") << "a//evil.json";
    QTest::newRow("backslash") << "..\\evil.json";
    QTest::newRow("dots in name") << "evil..json";
}

void TestModelHub::refusesUnsafeNames()
{
    QFETCH(QString, name);
    HubTestPeer peer;
    peer.addFile("config.json", { "{}" });
    peer.addRawEntry(QJsonObject { { "type", "file" }, { "path", name }, { "size", 3 } });
    const QString cache = m_environment.root() + "/unsafe-" + QString::number(qHash(name));
    ModelHubClient hub(configurationFor(peer, cache));

    const QString error = errorOf(hub.downloadSnapshot("owner/model", "main", kPatterns, {}));
    QVERIFY2(error.startsWith("The model hub listed a file with an unsafe name"), qPrintable(error));
    // Refused before anything was fetched or written.
    QCOMPARE(int(peer.downloads().size()), 0);
    QVERIFY(!QFileInfo::exists(cache));
}

void TestModelHub::downloadsSnapshotWithProgress()
{
    HubTestPeer peer;
    const std::string weights(300 * 1024 + 7, 'w');
    peer.addFile("config.json", { R"({"model_type":"gemma"})" });
    peer.addFile("model.safetensors", { weights, std::nullopt, false, true });
    peer.addFile("sub/chat_template.jinja", { "{{ messages }}" });
    const QString cache = m_environment.root() + "/snapshot";
    ModelHubClient hub(configurationFor(peer, cache));

    QList<double> fractions;
    const QString folder = await(
        hub.downloadSnapshot("owner/model", "main", kPatterns, [&](double f) { fractions.append(f); }));
    QCOMPARE(folder, hub.localFolder("owner/model"));
    QCOMPARE(readFile(folder + "/config.json"), QByteArray(R"({"model_type":"gemma"})"));
    QCOMPARE(readFile(folder + "/model.safetensors"), QByteArray::fromStdString(weights));
    QCOMPARE(readFile(folder + "/sub/chat_template.jinja"), QByteArray("{{ messages }}"));
    QCOMPARE(
        filesBelow(folder), (QStringList { "config.json", "model.safetensors", "sub/chat_template.jinja" }));

    QVERIFY(fractions.size() >= 3);
    QCOMPARE(fractions.last(), 1.0);
    for (int i = 1; i < fractions.size(); ++i)
        QVERIFY2(fractions[i] >= fractions[i - 1] && fractions[i] <= 1.0,
            qPrintable(QString::number(fractions[i])));
}

void TestModelHub::zeroSizedFilesStillReportProgress()
{
    HubTestPeer peer;
    peer.addFile("config.json", { "" });
    peer.addFile("empty.txt", { "" });
    ModelHubClient hub(configurationFor(peer, m_environment.root() + "/zero"));
    QList<double> fractions;
    await(hub.downloadSnapshot("owner/model", "main", kPatterns, [&](double f) { fractions.append(f); }));
    QVERIFY(!fractions.isEmpty());
    for (double f : fractions)
        QVERIFY(std::isfinite(f) && f >= 0 && f <= 1);
    QCOMPARE(fractions.last(), 1.0);
    QVERIFY(QFileInfo::exists(hub.localFolder("owner/model") + "/empty.txt"));
}

void TestModelHub::failedDownloadsKeepWhatWasStored_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<qint64>("announced"); // -1: the content's size
    QTest::addColumn<QString>("sha256"); // empty: announce none
    QTest::addColumn<QString>("expected"); // prefix of the error text

    const int normal = int(HubTestPeer::Mode::normal);
    QTest::newRow("shorter than listed")
        << normal << qint64(5000) << ""
        << "The download of model.safetensors was incomplete (4096 of 5000 bytes)";
    QTest::newRow("longer than listed") << normal << qint64(1000) << ""
                                        << "The download of model.safetensors was incomplete";
    QTest::newRow("dropped mid-body") << int(HubTestPeer::Mode::dropMidBody) << qint64(-1) << ""
                                      << "Could not reach the model hub: ";
    QTest::newRow("stalled") << int(HubTestPeer::Mode::stallMidBody) << qint64(-1) << ""
                             << "Could not reach the model hub: The download stalled and timed out.";
    QTest::newRow("missing file") << int(HubTestPeer::Mode::notFound) << qint64(-1) << ""
                                  << "The model hub answered with HTTP 404.";
    QTest::newRow("checksum differs") << normal << qint64(-1) << QString(64, 'a')
                                      << "The download of model.safetensors did not match its checksum";
}

void TestModelHub::failedDownloadsKeepWhatWasStored()
{
    QFETCH(int, mode);
    QFETCH(qint64, announced);
    QFETCH(QString, sha256);
    QFETCH(QString, expected);

    HubTestPeer peer;
    HubTestPeer::File weights { std::string(4096, 'n') };
    weights.mode = HubTestPeer::Mode(mode);
    if (announced >= 0)
        weights.announcedSize = announced;
    if (!sha256.isEmpty()) {
        weights.announceSha256 = true;
        weights.sha256Override = sha256.toStdString();
    }
    peer.addFile("model.safetensors", weights);
    const QString cache
        = m_environment.root() + "/fail-" + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
    const bool stalls = HubTestPeer::Mode(mode) == HubTestPeer::Mode::stallMidBody;
    ModelHubClient hub(configurationFor(peer, cache, stalls ? 300ms : 10s));

    // An older copy is already in the cache; a failed download must leave it exactly as it was.
    const QString folder = hub.localFolder("owner/model");
    writeFile(folder + "/model.safetensors", "old weights");

    const QString error = errorOf(hub.downloadSnapshot("owner/model", "main", kPatterns, {}));
    QVERIFY2(error.startsWith(expected), qPrintable(error));
    QCOMPARE(readFile(folder + "/model.safetensors"), QByteArray("old weights"));
    QCOMPARE(filesBelow(folder), QStringList { "model.safetensors" }); // no temporary file left
    peer.releaseSlowAnswers();
}

void TestModelHub::listingFailuresAreClear_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("expected");
    QTest::newRow("401") << 401 << "The model hub answered with HTTP 401.";
    QTest::newRow("500") << 500 << "The model hub answered with HTTP 500.";
}

void TestModelHub::listingFailuresAreClear()
{
    QFETCH(int, status);
    QFETCH(QString, expected);
    HubTestPeer peer;
    peer.listingStatus = status;
    ModelHubClient hub(configurationFor(peer, m_environment.root() + "/listing"));
    QCOMPARE(errorOf(hub.listFiles("owner/model", "main", kPatterns)), expected);
    QCOMPARE(errorOf(hub.listFiles("../x", "main", kPatterns)),
        QStringLiteral("\"../x\" is not a valid model repository."));
}

void TestModelHub::followsRedirectsToAnotherHost_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("listedSize");
    QTest::addColumn<bool>("listedHash");
    const int normal = int(HubTestPeer::Mode::normal);
    const int chunked = int(HubTestPeer::Mode::chunked);
    QTest::newRow("with length") << normal << true << false;
    QTest::newRow("chunked") << chunked << true << false;
    QTest::newRow("chunked, size and hash listed") << chunked << true << true;
    QTest::newRow("chunked, nothing listed") << chunked << false << false;
}

void TestModelHub::followsRedirectsToAnotherHost()
{
    // The hub answers each file with an empty redirect to its content host (another host name),
    // whose answer is the file: the redirect's length (0) says nothing about the file. Several
    // files, as a model has them.
    QFETCH(int, mode);
    QFETCH(bool, listedSize);
    QFETCH(bool, listedHash);
    HubTestPeer contentHost;
    HubTestPeer hubPeer;
    QMap<QString, QByteArray> expected;
    for (int i = 0; i < 12; ++i) {
        const std::string path = "model-" + std::to_string(i) + ".safetensors";
        HubTestPeer::File file { std::string(40 * 1024 + i, char('a' + i)) };
        file.mode = HubTestPeer::Mode(mode);
        file.omitSize = !listedSize;
        file.announceSha256 = listedHash;
        contentHost.addFile(path, file);
        hubPeer.addFile(path, file);
        expected.insert(QString::fromStdString(path), QByteArray::fromStdString(file.content));
    }
    hubPeer.redirectFilesTo = "http://localhost:" + std::to_string(contentHost.port());
    const QString cache = m_environment.root() + "/redirect-"
        + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
    ModelHubClient hub(configurationFor(hubPeer, cache));
    const QString folder = await(hub.downloadSnapshot("owner/model", "main", kPatterns, {}));
    for (auto it = expected.begin(); it != expected.end(); ++it)
        QCOMPARE(readFile(folder + "/" + it.key()), it.value());
    QCOMPARE(int(contentHost.requestCount), expected.size());
}

void TestModelHub::refusesUnsafeRedirects()
{
    // A redirect away from https, or to plain http elsewhere, and a redirect loop are refused, and
    // nothing is written.
    HubTestPeer looping;
    looping.addFile("model.safetensors", { "weights" });
    looping.redirectFilesTo = looping.endpoint().toStdString();
    const QString loopCache = m_environment.root() + "/redirect-loop";
    ModelHubClient loopHub(configurationFor(looping, loopCache));
    QCOMPARE(errorOf(loopHub.downloadSnapshot("owner/model", "main", kPatterns, {})),
        QStringLiteral("Could not reach the model hub: The download was redirected too many times."));
    looping.redirectFilesTo = "http://example.invalid";
    QCOMPARE(errorOf(loopHub.downloadSnapshot("owner/model", "main", kPatterns, {})),
        QStringLiteral(
            "Could not reach the model hub: The download was redirected to an address that is not secure."));
    QCOMPARE(filesBelow(loopHub.localFolder("owner/model")), QStringList());
}

void TestModelHub::cancelLeavesNoFile()
{
    HubTestPeer peer;
    HubTestPeer::File weights { std::string(256 * 1024, 'c') };
    weights.mode = HubTestPeer::Mode::stallMidBody;
    peer.addFile("model.safetensors", weights);
    ModelHubClient hub(
        configurationFor(peer, m_environment.root() + "/cancel")); // the cancel, not the stall, ends it

    std::stop_source stop;
    const QString error = errorOf(hub.downloadSnapshot(
        "owner/model", "main", kPatterns,
        [&](double f) {
            if (f > 0)
                stop.request_stop();
        },
        stop.get_token()));
    QCOMPARE(error, QStringLiteral("The download was cancelled."));
    QCOMPARE(filesBelow(hub.localFolder("owner/model")), QStringList());
    peer.releaseSlowAnswers();
}

void TestModelHub::neverFollowsLinksInTheCache()
{
    HubTestPeer peer;
    peer.addFile("sub/tokenizer.json", { "tokenizer" });
    peer.addFile("config.json", { "{\"new\":true}" });
    const QString cache = m_environment.root() + "/links";
    ModelHubClient hub(configurationFor(peer, cache));
    const QString folder = hub.localFolder("owner/model");
    const QString outside = m_environment.root() + "/outside";
    QDir().mkpath(outside);
    QDir().mkpath(folder);
    writeFile(outside + "/config.json", "precious");

    // A link in place of a destination is replaced, never written through.
    QVERIFY(QFile::link(outside + "/config.json", folder + "/config.json"));
    await(hub.downloadFile("owner/model", "main", { "config.json", 12, std::nullopt }, {}));
    QCOMPARE(readFile(outside + "/config.json"), QByteArray("precious"));
    QVERIFY(!QFileInfo(folder + "/config.json").isSymLink());
    QCOMPARE(readFile(folder + "/config.json"), QByteArray("{\"new\":true}"));

    // A linked folder inside the repository is refused.
    QVERIFY(QFile::link(outside, folder + "/sub"));
    const QString error
        = errorOf(hub.downloadFile("owner/model", "main", { "sub/tokenizer.json", 9, std::nullopt }, {}));
    QVERIFY2(error.startsWith("The model hub listed a file with an unsafe name"), qPrintable(error));
    QVERIFY(!QFileInfo::exists(outside + "/tokenizer.json"));
}

void TestModelHub::keepsFilesAlreadyComplete()
{
    HubTestPeer peer;
    peer.addFile("config.json", { "{\"a\":1}" });
    ModelHubClient hub(configurationFor(peer, m_environment.root() + "/keep"));
    await(hub.downloadSnapshot("owner/model", "main", kPatterns, {}));
    const int downloads = int(peer.downloads().size());
    await(hub.downloadSnapshot("owner/model", "main", kPatterns, {}));
    QCOMPARE(int(peer.downloads().size()), downloads);
}

void TestModelHub::keptFilesMustMatchTheListedHash_data()
{
    QTest::addColumn<QByteArray>("local"); // what an earlier download left
    QTest::addColumn<bool>("announceSha256");
    QTest::addColumn<bool>("fetched");

    const QByteArray current(4096, 'n');
    QByteArray changed = current;
    changed[2000] = 'o';
    QTest::newRow("same hash: kept") << current << true << false;
    QTest::newRow("hash changed, same size: fetched again") << changed << true << true;
    QTest::newRow("no hash listed: the size decides") << changed << false << false;
}

void TestModelHub::keptFilesMustMatchTheListedHash()
{
    QFETCH(QByteArray, local);
    QFETCH(bool, announceSha256);
    QFETCH(bool, fetched);

    const std::string current(4096, 'n');
    HubTestPeer peer;
    peer.addFile("model.safetensors", { current, std::nullopt, false, announceSha256 });
    const QString cache
        = m_environment.root() + "/hash-" + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
    ModelHubClient hub(configurationFor(peer, cache));
    const QString folder = hub.localFolder("owner/model");
    writeFile(folder + "/model.safetensors", local);

    await(hub.downloadSnapshot("owner/model", "main", kPatterns, {}));
    QCOMPARE(int(peer.downloads().size()), fetched ? 1 : 0);
    QCOMPARE(readFile(folder + "/model.safetensors"), fetched ? QByteArray::fromStdString(current) : local);
    QCOMPARE(filesBelow(folder), QStringList { "model.safetensors" });
}

void TestModelHub::clearsLeftoversOfKilledDownloads()
{
    ModelHubClient hub(
        ModelHubClient::Configuration { "https://hub.invalid", m_environment.root() + "/leftovers" });
    const QString folder = hub.localFolder("owner/model");
    writeFile(folder + "/.model.safetensors.incomplete-1a2b", "half");
    writeFile(folder + "/sub/.tokenizer.json.incomplete-99", "half");
    writeFile(folder + "/config.json", "{}");
    hub.removeStaleTemporaryFiles("owner/model");
    QCOMPARE(filesBelow(folder), QStringList { "config.json" });
}

void TestModelHub::diskWorkRunsOffTheMainThread()
{
    HubTestPeer peer;
    const std::string weights(1024 * 1024 + 3, 'w');
    peer.addFile("model.safetensors", { weights, std::nullopt, false, true });
    ModelHubClient::Configuration configuration = configurationFor(peer, m_environment.root() + "/threads");
    QSet<QThread*> threads;
    int calls = 0;
    QMutex mutex;
    configuration.diskWork = [&](std::function<void()> work) -> QCoro::Task<void> {
        auto recorded = [&, work] {
            {
                QMutexLocker lock(&mutex);
                threads.insert(QThread::currentThread());
                ++calls;
            }
            work();
        };
        return ModelHubClient::inBackground(recorded);
    };
    ModelHubClient hub(configuration);
    // The main thread stays free while the file is written: its timer keeps firing.
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(1);
    await(hub.downloadSnapshot("owner/model", "main", kPatterns, {}));
    QCOMPARE(
        readFile(hub.localFolder("owner/model") + "/model.safetensors"), QByteArray::fromStdString(weights));
    QMutexLocker lock(&mutex);
    // Each 64 KiB chunk and the final checksum, flush and rename went through the worker.
    QVERIFY2(calls >= 17, qPrintable(QString::number(calls)));
    QVERIFY(!threads.contains(QThread::currentThread()));
    QVERIFY(ticks > 0);
}

void TestModelHub::failedWriteStopsTheTransferAndKeepsTheEarlierCopy()
{
    HubTestPeer peer;
    peer.addFile("model.safetensors", { std::string(1024 * 1024, 'n') });
    ModelHubClient::Configuration configuration = configurationFor(peer, m_environment.root() + "/full");
    int calls = 0;
    configuration.diskWork = [&](std::function<void()> work) -> QCoro::Task<void> {
        if (++calls == 3)
            work = [] {
                throw ModelHubError::fileSystem("Could not write model.safetensors: No space left on device");
            };
        return ModelHubClient::inBackground(work);
    };
    ModelHubClient hub(configuration);
    const QString folder = hub.localFolder("owner/model");
    writeFile(folder + "/model.safetensors", "earlier copy");
    const QString outcome = errorOf(hub.downloadSnapshot("owner/model", "main", kPatterns, {}));
    QCOMPARE(outcome, QStringLiteral("Could not write model.safetensors: No space left on device"));
    QCOMPARE(calls, 3); // nothing more was read or written after the failure
    QCOMPARE(readFile(folder + "/model.safetensors"), QByteArray("earlier copy"));
    QTRY_COMPARE(filesBelow(folder), QStringList { "model.safetensors" });
}

QTEST_GUILESS_MAIN(TestModelHub)
namespace {

const std::string kCommit = "2ebf4a5e10726a2e78ddd4d70eedfb6f1c33eb06";

QByteArray sha256Of(const std::string& bytes)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex();
}

PinnedRepository pinnedOf(
    const std::map<std::string, std::string>& files, const std::vector<std::string>& order)
{
    PinnedRepository pinned { "owner/vad", QString::fromStdString(kCommit), {} };
    for (const std::string& path : order)
        pinned.files.append(
            { QString::fromStdString(path), qint64(files.at(path).size()), sha256Of(files.at(path)) });
    return pinned;
}

} // namespace

void TestModelHub::pinnedFilesAreCheckedAgainstTheTable_data()
{
    QTest::addColumn<QByteArray>("served"); // what the hub serves as model.safetensors
    QTest::addColumn<QString>("error");
    QTest::newRow("as pinned") << QByteArray(70000, 'p') << "";
    QTest::newRow("same size, other bytes")
        << QByteArray(70000, 'q') << "The download of model.safetensors did not match its checksum";
    QTest::newRow("other size") << QByteArray(69999, 'p')
                                << "The download of model.safetensors was incomplete";
}

void TestModelHub::pinnedFilesAreCheckedAgainstTheTable()
{
    QFETCH(QByteArray, served);
    QFETCH(QString, error);
    // The table pins these bytes; the hub's listing is never asked.
    const std::map<std::string, std::string> pinnedBytes { { "model.safetensors", std::string(70000, 'p') },
        { "config.json", R"({"model_type":"silero_vad"})" } };
    const PinnedRepository pinned = pinnedOf(pinnedBytes, { "model.safetensors", "config.json" });
    HubTestPeer peer("owner/vad", kCommit);
    peer.addFile("model.safetensors", { served.toStdString() });
    peer.addFile("config.json", { pinnedBytes.at("config.json") });
    const QString cache = m_environment.root() + "/pinned-" + QString::number(served.size()) + served.left(1);
    ModelHubClient hub(configurationFor(peer, cache));
    QVERIFY(!hub.hasPinnedFiles(pinned));

    QList<double> fractions;
    const QString result = errorOf(hub.downloadPinned(pinned, [&](double f) { fractions.append(f); }));
    const QString folder = hub.localFolder("owner/vad");
    if (error.isEmpty()) {
        QCOMPARE(result, QStringLiteral("<no error>"));
        QVERIFY(hub.hasPinnedFiles(pinned));
        QCOMPARE(readFile(folder + "/model.safetensors"), served);
        QCOMPARE(peer.downloads(), (std::vector<std::string> { "model.safetensors", "config.json" }));
        QCOMPARE(fractions.last(), 1.0);
    } else {
        QVERIFY2(result.startsWith(error), qPrintable(result));
        // Nothing under a final name, so the model does not count as downloaded; the file that
        // marks it complete was never fetched.
        QVERIFY(!hub.hasPinnedFiles(pinned));
        QCOMPARE(filesBelow(folder), QStringList());
        QCOMPARE(peer.downloads(), (std::vector<std::string> { "model.safetensors" }));
    }
}

void TestModelHub::malformedPinsAreRefusedUnfetched()
{
    const std::map<std::string, std::string> bytes { { "model.safetensors", "weights" } };
    HubTestPeer peer("owner/vad", kCommit);
    peer.addFile("model.safetensors", { bytes.at("model.safetensors") });
    ModelHubClient hub(configurationFor(peer, m_environment.root() + "/malformed"));

    PinnedRepository branch = pinnedOf(bytes, { "model.safetensors" });
    branch.revision = "main";
    PinnedRepository noHash = pinnedOf(bytes, { "model.safetensors" });
    noHash.files[0].sha256.reset();
    PinnedRepository noSize = pinnedOf(bytes, { "model.safetensors" });
    noSize.files[0].size.reset();
    PinnedRepository noFiles = pinnedOf(bytes, {});
    for (const PinnedRepository& pinned : { branch, noHash, noSize, noFiles }) {
        QVERIFY(!pinned.isWellFormed());
        QCOMPARE(errorOf(hub.downloadPinned(pinned, {})),
            QStringLiteral("\"owner/vad\" is not a valid model repository."));
    }
    QVERIFY(pinnedOf(bytes, { "model.safetensors" }).isWellFormed());
    QCOMPARE(int(peer.downloads().size()), 0);
}

#include "TestModelHub.moc"
