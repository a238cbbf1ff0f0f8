// The checkpoint reader: good files read back exactly; damaged or lying files are refused with a
// text naming the file and the tensor, and nothing reads outside the mapping (ASan build).

#include "Inference/InferenceError.h"
#include "Inference/Safetensors.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace velquin::inference;

namespace {

// JSON written with single quotes, which keeps the tables readable.
QByteArray j(const char* text)
{
    return QByteArray(text).replace('\'', '"');
}

QByteArray fileWith(const QByteArray& header, const QByteArray& data, qint64 declaredLength = -1)
{
    QByteArray out(8, '\0');
    quint64 n = declaredLength >= 0 ? quint64(declaredLength) : quint64(header.size());
    for (int i = 0; i < 8; ++i)
        out[i] = char((n >> (8 * i)) & 0xff);
    return out + header + data;
}

void write(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

QString errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const InferenceError& e) {
        return e.errorDescription();
    }
    return QStringLiteral("<no error>");
}

} // namespace

class TestSafetensors : public QObject
{
    Q_OBJECT

private slots:
    void readsTensors()
    {
        QTemporaryDir dir;
        const float values[3] = { 1.5f, -2.0f, 3.25f };
        // A 6-byte header leaves the floats misaligned: they are copied, not read unaligned.
        for (const QByteArray& pad : { QByteArray("      "), QByteArray("  ") }) {
            const QByteArray header = j("{'a':{'dtype':'F32','shape':[3],'data_offsets':[0,12]},'e':{'dtype':'BF16','shape':[0,4],'data_offsets':[12,12]},'__metadata__':{'format':'pt'}}") + pad;
            const QString path = dir.filePath(QStringLiteral("model.safetensors"));
            write(path, fileWith(header, QByteArray(reinterpret_cast<const char*>(values), 12)));
            SafetensorsFile file(path);
            QCOMPARE(file.names(), QStringList({ "a", "e" }));
            const TensorView& a = file.tensor(QStringLiteral("a"));
            QCOMPARE(a.dtype, DType::F32);
            QCOMPARE(a.shape, std::vector<int64_t>({ 3 }));
            QCOMPARE(reinterpret_cast<uintptr_t>(a.data) % 4, uintptr_t(0));
            QCOMPARE(toFloatVector(a), std::vector<float>({ 1.5f, -2.0f, 3.25f }));
            QCOMPARE(file.tensor(QStringLiteral("e")).elements(), int64_t(0));
            QVERIFY(errorOf([&] { file.tensor(QStringLiteral("missing")); }).contains(QLatin1String("\"missing\"")));
        }
    }

    void refusesDamagedFiles_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("expected");
        const QByteArray data(16, '\x01');
        auto entry = [](const char* dtype, const char* shape, const char* offsets) {
            return QByteArray(j("{'t':{'dtype':'")) + dtype + j("','shape':") + shape + j(",'data_offsets':") + offsets + "}}";
        };
        QTest::newRow("shorter than a length") << QByteArray("abc") << "too short";
        QTest::newRow("length past the end") << fileWith("{}", data, 1000) << "header length 1000";
        QTest::newRow("absurd length") << fileWith("{}", data, qint64(1) << 62) << "header length";
        QTest::newRow("header not JSON") << fileWith("{\"t\": [", data) << "not a JSON object";
        QTest::newRow("header an array") << fileWith("[1,2]", data) << "not a JSON object";
        QTest::newRow("unknown dtype") << fileWith(entry("F8_E4M3", "[4]", "[0,4]"), data) << "unsupported dtype \"F8_E4M3\"";
        QTest::newRow("negative dimension") << fileWith(entry("F32", "[-1]", "[0,4]"), data) << "non-negative integer";
        QTest::newRow("fractional dimension") << fileWith(entry("F32", "[1.5]", "[0,4]"), data) << "non-negative integer";
        QTest::newRow("overflowing shape") << fileWith(entry("F32", "[4294967296,4294967296,16]", "[0,16]"), data) << "too large";
        QTest::newRow("range past the data") << fileWith(entry("U8", "[20]", "[0,20]"), data) << "outside the file's data";
        QTest::newRow("huge offsets") << fileWith(entry("U8", "[1]", "[1e300,1e300]"), data) << "not non-negative integers";
        QTest::newRow("reversed range") << fileWith(entry("U8", "[0]", "[8,4]"), data) << "outside the file's data";
        QTest::newRow("size disagrees with shape") << fileWith(entry("F32", "[2,2]", "[0,12]"), data) << "needs 16 bytes but the file gives 12";
        QTest::newRow("offsets missing") << fileWith(j("{'t':{'dtype':'F32','shape':[1]}}"), data) << "data_offsets missing";
        QTest::newRow("entry not an object") << fileWith(j("{'t':3}"), data) << "not an object";
        QTest::newRow("overlapping tensors")
            << fileWith(j("{'a':{'dtype':'U8','shape':[8],'data_offsets':[0,8]},'b':{'dtype':'U8','shape':[4],'data_offsets':[6,10]}}"), data)
            << "overlap";
        QTest::newRow("one range inside another")
            << fileWith(j("{'a':{'dtype':'U8','shape':[16],'data_offsets':[0,16]},'b':{'dtype':'U8','shape':[2],'data_offsets':[12,14]},'c':{'dtype':'U8','shape':[1],'data_offsets':[2,3]}}"), data)
            << "overlap";
    }

    void refusesDamagedFiles()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("shard.safetensors"));
        write(path, bytes);
        const QString error = errorOf([&] { SafetensorsFile file(path); });
        QVERIFY2(error.startsWith(QLatin1String("shard.safetensors: ")), qPrintable(error));
        QVERIFY2(error.contains(expected), qPrintable(error));
    }

    void shardedFolders_data()
    {
        QTest::addColumn<QByteArray>("index");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("expected");
        QTest::newRow("shard missing") << j("{'weight_map':{'a':'one.safetensors','b':'two.safetensors'}}")
                                       << QStringList { "one" } << "shard two.safetensors is missing";
        QTest::newRow("shard outside the folder") << j("{'weight_map':{'a':'../one.safetensors'}}") << QStringList { "one" }
                                                  << "unusable shard \"../one.safetensors\"";
        QTest::newRow("tensor not in its shard") << j("{'weight_map':{'a':'one.safetensors','c':'one.safetensors'}}")
                                                 << QStringList { "one" } << "has no tensor \"c\"";
        QTest::newRow("hidden shard") << j("{'weight_map':{'a':'.one.safetensors'}}") << QStringList { "one" }
                                      << "unusable shard \".one.safetensors\"";
        QTest::newRow("shard not a string") << j("{'weight_map':{'a':1}}") << QStringList { "one" } << "unusable shard";
        QTest::newRow("index maps nothing") << j("{'weight_map':{}}") << QStringList { "one" } << "maps no tensor";
        QTest::newRow("index not JSON") << QByteArray("{weight_map") << QStringList { "one" } << "not an index";
        QTest::newRow("two files hold one tensor") << QByteArray() << QStringList { "one", "two" } << "also held by";
    }

    void shardedFolders()
    {
        QFETCH(QByteArray, index);
        QFETCH(QStringList, files);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        for (const QString& name : files) {
            const QByteArray header = name == QLatin1String("one")
                ? j("{'a':{'dtype':'U8','shape':[2],'data_offsets':[0,2]}}")
                : j("{'a':{'dtype':'U8','shape':[2],'data_offsets':[0,2]},'b':{'dtype':'U8','shape':[2],'data_offsets':[2,4]}}");
            write(dir.filePath(name + QStringLiteral(".safetensors")), fileWith(header, QByteArray(4, 'x')));
        }
        if (!index.isEmpty())
            write(dir.filePath(QStringLiteral("model.safetensors.index.json")), index);
        const QString error = errorOf([&] { SafetensorsSet set(dir.path()); });
        QVERIFY2(error.contains(expected), qPrintable(error));
    }

    // An index far larger than any real one is refused before it is read into memory (a sparse
    // file: nothing is written).
    void oversizedIndexIsRefused()
    {
        QTemporaryDir dir;
        QFile index(dir.filePath(QStringLiteral("model.safetensors.index.json")));
        QVERIFY(index.open(QIODevice::WriteOnly));
        QVERIFY(index.resize(65 * 1024 * 1024));
        index.close();
        const QString error = errorOf([&] { readSafetensorsIndex(index.fileName()); });
        QVERIFY2(error.contains(QLatin1String("larger than 64 MB")), qPrintable(error));
    }

    void readsShards()
    {
        QTemporaryDir dir;
        write(dir.filePath(QStringLiteral("p1.safetensors")), fileWith(j("{'a':{'dtype':'U8','shape':[2],'data_offsets':[0,2]}}"), "ab"));
        write(dir.filePath(QStringLiteral("p2.safetensors")), fileWith(j("{'b':{'dtype':'U8','shape':[1],'data_offsets':[0,1]},'extra':{'dtype':'U8','shape':[1],'data_offsets':[1,2]}}"), "cd"));
        write(dir.filePath(QStringLiteral("model.safetensors.index.json")), j("{'metadata':{},'weight_map':{'a':'p1.safetensors','b':'p2.safetensors'}}"));
        SafetensorsSet set(dir.path());
        QCOMPARE(*set.tensor(QStringLiteral("b")).as<char>(), 'c');
        QCOMPARE(*set.tensor(QStringLiteral("a")).as<char>(), 'a');
        QVERIFY(!set.contains(QStringLiteral("extra"))); // only what the index lists
        QVERIFY(errorOf([&] { set.tensor(QStringLiteral("zz")); }).contains(QLatin1String("no tensor \"zz\"")));

        QTemporaryDir empty;
        QVERIFY(errorOf([&] { SafetensorsSet none(empty.path()); }).contains(QLatin1String("no .safetensors file")));
    }
};

QTEST_GUILESS_MAIN(TestSafetensors)
#include "TestSafetensors.moc"
