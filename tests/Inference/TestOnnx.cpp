#include "Inference/InferenceError.h"
#include "Inference/Onnx.h"

#include <QtTest>

#include <QTemporaryDir>

#include <functional>
#include <tuple>

using namespace velquin::inference;

namespace {

// The protobuf encoding, enough to write small model files by hand.
QByteArray varint(quint64 v)
{
    QByteArray out;
    do {
        char byte = char(v & 0x7f);
        v >>= 7;
        if (v)
            byte = char(byte | 0x80);
        out.append(byte);
    } while (v);
    return out;
}

QByteArray field(int number, const QByteArray& bytes)
{
    return varint(quint64(number) << 3 | 2) + varint(quint64(bytes.size())) + bytes;
}

QByteArray numberField(int n, quint64 v)
{
    return varint(quint64(n) << 3) + varint(v);
}

QByteArray floats(std::initializer_list<float> values)
{
    QByteArray out;
    for (float v : values)
        out.append(reinterpret_cast<const char*>(&v), 4);
    return out;
}

// A tensor: name, shape, element type (1 is float), raw bytes.
QByteArray tensor(
    const QByteArray& name, std::initializer_list<quint64> dims, int type, const QByteArray& raw)
{
    QByteArray t;
    for (quint64 d : dims)
        t += numberField(1, d);
    t += numberField(2, quint64(type)) + field(8, name) + field(9, raw);
    return t;
}

QByteArray node(
    const QByteArray& op, QList<QByteArray> inputs, QList<QByteArray> outputs, const QByteArray& extra = {})
{
    QByteArray n;
    for (const QByteArray& i : inputs)
        n += field(1, i);
    for (const QByteArray& o : outputs)
        n += field(2, o);
    return n + field(4, op) + extra;
}

// An int attribute (type 2) and a float one (type 1).
QByteArray intAttribute(const QByteArray& name, quint64 v)
{
    return field(5, field(1, name) + numberField(3, v) + numberField(20, 2));
}

QByteArray graphAttribute(const QByteArray& name, const QByteArray& graph)
{
    return field(5, field(1, name) + field(6, graph) + numberField(20, 5));
}

QByteArray intsAttribute(const QByteArray& name, std::initializer_list<quint64> values)
{
    QByteArray a = field(1, name);
    for (quint64 v : values)
        a += numberField(8, v);
    return field(5, a + numberField(20, 7));
}

// A Constant node of one 64-bit integer.
QByteArray constant(const QByteArray& output, qint64 value)
{
    const QByteArray raw(reinterpret_cast<const char*>(&value), 8);
    return field(1,
        node("Constant", {}, { output },
            field(5, field(1, "value") + field(5, tensor("", {}, 7, raw)) + numberField(20, 4))));
}

// A graph input of float tensors; a dimension of -1 is left open (named "N").
QByteArray input(const QByteArray& name, std::initializer_list<qint64> dims)
{
    QByteArray shape;
    for (qint64 d : dims)
        shape += field(1, d < 0 ? field(2, "N") : numberField(1, quint64(d)));
    return field(11, field(1, name) + field(2, field(1, numberField(1, 1) + field(2, shape))));
}

QByteArray output(const QByteArray& name)
{
    return field(12, field(1, name));
}

// x [N, 1, 16] -> If (dimension `dimension` of x's shape equals 1) then Relu else Sigmoid -> y;
// `branches` leaves out the else branch when false.
QByteArray branchingGraph(qint64 dimension, bool elseBranch = true)
{
    const QByteArray thenGraph = field(1, node("Relu", { "x" }, { "a" })) + output("a");
    const QByteArray elseGraph = field(1, node("Sigmoid", { "x" }, { "b" })) + output("b");
    QByteArray branches = graphAttribute("then_branch", thenGraph);
    if (elseBranch)
        branches += graphAttribute("else_branch", elseGraph);
    return field(1, node("Shape", { "x" }, { "shape" })) + constant("index", dimension)
        + field(1, node("Gather", { "shape", "index" }, { "channels" })) + constant("one", 1)
        + field(1, node("Equal", { "channels", "one" }, { "same" }))
        + field(1,
            node("Cast", { "same" }, { "condition" },
                field(5, field(1, "to") + numberField(3, 9) + numberField(20, 2))))
        + field(1, node("If", { "condition" }, { "y" }, branches)) + input("x", { -1, 1, 16 }) + output("y");
}

QByteArray modelOf(const QByteArray& graph)
{
    return numberField(1, 7) + field(2, "test") + field(7, graph);
}

// A small valid graph: y = x W^T + b through Gemm, W stored once and aliased through Identity.
QByteArray gemmGraph()
{
    return field(1, node("Identity", { "W" }, { "W2" }))
        + field(1, node("Gemm", { "x", "W2", "b" }, { "y" }, intAttribute("transB", 1)))
        + field(5, tensor("W", { 2, 3 }, 1, floats({ 1, 2, 3, 4, 5, 6 })))
        + field(5, tensor("b", { 2 }, 1, floats({ 0.5f, -0.5f })));
}

} // namespace

class TestOnnx : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    int m_files = 0;

    QString write(const QByteArray& bytes)
    {
        const QString path = m_dir.filePath(QStringLiteral("m%1.onnx").arg(m_files++));
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path;
    }

private slots:
    void readsNodesTensorsAndAliases()
    {
        const OnnxFile file(write(modelOf(gemmGraph())));
        QCOMPARE(file.nodes().size(), size_t(2));
        const auto gemms = file.nodesOf(QStringLiteral("Gemm"));
        QCOMPARE(gemms.size(), size_t(1));
        QCOMPARE(gemms[0]->inputs, QStringList({ "x", "W2", "b" }));
        QCOMPARE(gemms[0]->numbers.value(QStringLiteral("transB")), 1.0);
        QCOMPARE(file.consumerOf(QStringLiteral("W2")), gemms[0]);
        // The alias reads the stored tensor.
        QCOMPARE(file.floats(QStringLiteral("W2"), { 2, 3 }, QStringLiteral("weights")),
            std::vector<float>({ 1, 2, 3, 4, 5, 6 }));
        const OnnxFile::Linear layer = file.linear(*gemms[0], 3, 2, QStringLiteral("the layer"));
        QCOMPARE(layer.weight, std::vector<float>({ 1, 2, 3, 4, 5, 6 }));
        QCOMPARE(layer.bias, std::vector<float>({ 0.5f, -0.5f }));
        QVERIFY(file.initializer(QStringLiteral("x")) == nullptr);
    }

    // MatMul by [in][out] then Add of the bias: the same layer, transposed back.
    void matMulLayers()
    {
        const QByteArray graph = field(1, node("MatMul", { "x", "W" }, { "t" }))
            + field(1, node("Add", { "b", "t" }, { "y" }))
            + field(5, tensor("W", { 3, 2 }, 1, floats({ 1, 4, 2, 5, 3, 6 })))
            + field(5, tensor("b", { 2 }, 1, floats({ 0.5f, -0.5f })));
        const OnnxFile file(write(modelOf(graph)));
        const OnnxFile::Linear layer
            = file.linear(*file.nodesOf(QStringLiteral("MatMul"))[0], 3, 2, QStringLiteral("the layer"));
        QCOMPARE(layer.weight, std::vector<float>({ 1, 2, 3, 4, 5, 6 }));
        QCOMPARE(layer.bias, std::vector<float>({ 0.5f, -0.5f }));
    }

    // A branch its stored shapes decide is read as the branch taken: its nodes in place of the If,
    // its result passed on under the If's name. One they leave open is refused.
    void branchesTheShapesDecide()
    {
        for (const auto& [dimension, taken, skipped] :
            { std::tuple { 1, "Relu", "Sigmoid" }, std::tuple { 2, "Sigmoid", "Relu" } }) {
            const OnnxFile file(write(modelOf(branchingGraph(dimension))));
            QCOMPARE(file.nodesOf(QLatin1String(taken)).size(), size_t(1));
            QVERIFY(file.nodesOf(QLatin1String(skipped)).empty());
            QVERIFY(file.nodesOf(QStringLiteral("If")).empty());
            const OnnxFile::Node* result = file.producerOf(QStringLiteral("y"));
            QVERIFY(result && result->op == QLatin1String("Identity"));
            QCOMPARE(file.producerOf(result->inputs.value(0))->op, QLatin1String(taken));
            // The path from the input passes over the shape's use and ends at the result.
            const OnnxFile::Node& next = file.expectNext(
                QStringLiteral("x"), { QLatin1String(taken) }, QStringLiteral("after the input"));
            QVERIFY(file.nextComputation(next.outputs[0], QStringLiteral("after it")) == nullptr);
        }
    }

    // The shapes the caller gives decide a branch the file leaves open; a fixed dimension they
    // contradict is refused.
    void givenShapesDecideBranches()
    {
        const QString path = write(modelOf(branchingGraph(0)));
        QVERIFY_THROWS_EXCEPTION(InferenceError, OnnxFile { path });
        QCOMPARE(OnnxFile(path, { { 1, 1, 16 } }).nodesOf(QStringLiteral("Relu")).size(), size_t(1));
        QCOMPARE(OnnxFile(path, { { 2, -1, -1 } }).nodesOf(QStringLiteral("Sigmoid")).size(), size_t(1));
        try {
            OnnxFile file(path, { { 1, 2, 16 } });
            QFAIL("a shape the file contradicts was taken");
        } catch (const InferenceError& e) {
            QVERIFY2(e.errorDescription().endsWith(
                         QStringLiteral("takes its input x as [any, 1, 16]; this model gives it [1, 2, 16]")),
                qPrintable(e.errorDescription()));
        }
    }

    // Structural attributes: lists, defaults, and a difference named with both values.
    void attributesAreChecked()
    {
        const QByteArray graph
            = field(1,
                  node("MaxPool", { "x" }, { "y" },
                      intsAttribute("kernel_shape", { 3 }) + intsAttribute("strides", { 2 })))
            + input("x", { 1, 4, 9 }) + output("y");
        const OnnxFile file(write(modelOf(graph)));
        const OnnxFile::Node& pool = *file.nodesOf(QStringLiteral("MaxPool"))[0];
        QCOMPARE(pool.lists.value(QStringLiteral("kernel_shape")), std::vector<double>({ 3 }));
        file.expectList(
            pool, QStringLiteral("kernel_shape"), { 3 }, std::nullopt, QStringLiteral("the pool"));
        file.expectNumber(pool, QStringLiteral("ceil_mode"), 0, 0, QStringLiteral("the pool"));
        auto refusal = [&](const std::function<void()>& check) {
            try {
                check();
                return QString();
            } catch (const InferenceError& e) {
                return e.errorDescription();
            }
        };
        QVERIFY(refusal([&] {
            file.expectList(pool, QStringLiteral("strides"), { 3 }, std::vector<double> { 1 },
                QStringLiteral("the pool"));
        }).endsWith(QStringLiteral("gives the pool (MaxPool) strides [2]; this model computes with [3]")));
        QVERIFY(refusal([&] {
            file.expectNumber(pool, QStringLiteral("ceil_mode"), 0, std::nullopt, QStringLiteral("the pool"));
        }).contains(QStringLiteral("no ceil_mode")));
        QVERIFY(refusal([&] {
            file.expectOnlyAttributes(pool, { QStringLiteral("kernel_shape") }, QStringLiteral("the pool"));
        }).contains(QStringLiteral("the attribute strides")));
        QVERIFY(refusal([&] {
            file.expectNext(
                QStringLiteral("x"), { QStringLiteral("Relu") }, QStringLiteral("after the input"));
        }).contains(QStringLiteral("computes MaxPool after the input, where this model computes Relu")));
    }

    // Damaged or hostile files end in an error that names the file, never in a read past the end
    // (the sanitizers watch every case).
    void damagedFilesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("mentions");
        const QByteArray whole = modelOf(gemmGraph());
        QTest::newRow("empty") << QByteArray() << "is empty";
        QTest::newRow("cut in the middle") << whole.left(whole.size() / 2) << "field";
        QTest::newRow("length past the end")
            << QByteArray(varint(7 << 3 | 2) + varint(1u << 30)) << "longer than";
        QTest::newRow("number never ending") << QByteArray(12, char(0xff)) << "number";
        QTest::newRow("unknown wire type") << QByteArray(varint(7 << 3 | 7)) << "wire type";
        QTest::newRow("no graph") << QByteArray(numberField(1, 7)) << "not an ONNX model";
        QTest::newRow("text file") << QByteArray("this is not a model\n") << "wire type";
        QTest::newRow("fewer bytes than the shape") << modelOf(
            field(1, node("Relu", { "x" }, { "y" })) + field(5, tensor("W", { 2, 3 }, 1, floats({ 1, 2 }))))
                                                    << "holds 8 bytes for tensor W";
        QTest::newRow("impossible shape") << modelOf(field(1, node("Relu", { "x" }, { "y" }))
            + field(5, tensor("W", { quint64(1) << 40, quint64(1) << 40 }, 1, floats({ 1 }))))
                                          << "impossible shape";
        QTest::newRow("stored twice") << modelOf(field(1, node("Relu", { "x" }, { "y" }))
            + field(5, tensor("W", { 1 }, 1, floats({ 1 }))) + field(5, tensor("W", { 1 }, 1, floats({ 2 }))))
                                      << "twice";
        QTest::newRow("branch the shapes leave open")
            << modelOf(branchingGraph(0)) << "chooses between two branches";
        QTest::newRow("branch missing") << modelOf(branchingGraph(2, false)) << "without its else branch";
        {
            // Branches in branches, each taken, nine deep.
            QByteArray inner = field(1, node("Relu", { "x" }, { "r9" })) + output("r9");
            for (int depth = 8; depth >= 0; --depth) {
                const QByteArray out = "r" + QByteArray::number(depth);
                inner = constant("c" + QByteArray::number(depth), 1)
                    + field(1,
                        node("If", { "c" + QByteArray::number(depth) }, { out },
                            graphAttribute("then_branch", inner)))
                    + output(out);
            }
            QTest::newRow("branches nested too deep")
                << modelOf(inner + input("x", { 1 })) << "more than eight deep";
        }
        {
            QByteArray a = field(1, "pads");
            for (int i = 0; i < 5000; ++i)
                a += numberField(8, 1);
            QTest::newRow("attribute of too many values")
                << modelOf(field(1, node("Conv", { "x" }, { "y" }, field(5, a + numberField(20, 7)))))
                << "more than 4096 values";
        }
        QTest::newRow("data in another file") << modelOf(field(1, node("Relu", { "x" }, { "y" }))
            + field(5, numberField(1, 1) + numberField(2, 1) + field(8, "W") + numberField(14, 1)))
                                              << "in another file";
    }

    void damagedFilesAreRefused()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, mentions);
        const QString path = write(bytes);
        try {
            OnnxFile file(path);
            QFAIL("a damaged file was read");
        } catch (const InferenceError& e) {
            QVERIFY2(e.errorDescription().contains(path), qPrintable(e.errorDescription()));
            QVERIFY2(e.errorDescription().contains(mentions), qPrintable(e.errorDescription()));
        }
    }

    // A model with a branch, cut at every byte and with every byte changed: read or refused with
    // an error, never a crash or a read outside the file (the sanitizers watch).
    void everyDamageIsReadOrRefused()
    {
        const QByteArray whole = modelOf(branchingGraph(1));
        for (qsizetype i = 0; i < whole.size(); ++i) {
            QByteArray flipped = whole;
            flipped[i] = char(flipped[i] ^ 0x5a);
            for (const QByteArray& bytes : { whole.left(i), flipped }) {
                const QString path = m_dir.filePath(QStringLiteral("damaged.onnx"));
                QFile f(path);
                QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
                f.write(bytes);
                f.close();
                try {
                    const OnnxFile file(path);
                    file.nextComputation(QStringLiteral("x"), QStringLiteral("after the input"));
                } catch (const InferenceError&) {
                }
            }
        }
    }

    // Asking for what a file does not hold, or in another shape or type, names what was wanted.
    void wrongRequestsAreRefused()
    {
        const QByteArray graph = gemmGraph() + field(5, tensor("steps", { 2 }, 7, QByteArray(16, '\0')));
        const OnnxFile file(write(modelOf(graph)));
        auto refused = [&](const QString& value, const std::vector<int64_t>& shape, const QString& mentions) {
            try {
                file.floats(value, shape, QStringLiteral("the weights"));
                return QStringLiteral("read");
            } catch (const InferenceError& e) {
                return e.errorDescription().contains(mentions) ? QString() : e.errorDescription();
            }
        };
        QCOMPARE(refused(QStringLiteral("missing"), { 1 }, QStringLiteral("does not store the weights")),
            QString());
        QCOMPARE(refused(QStringLiteral("W"), { 3, 2 }, QStringLiteral("shape [2, 3]; it must be [3, 2]")),
            QString());
        QCOMPARE(refused(QStringLiteral("steps"), { 2 }, QStringLiteral("not as floats")), QString());
        QVERIFY_THROWS_EXCEPTION(InferenceError,
            file.linear(*file.nodesOf(QStringLiteral("Gemm"))[0], 2, 3, QStringLiteral("the layer")));
    }
};

QTEST_GUILESS_MAIN(TestOnnx)
#include "TestOnnx.moc"
