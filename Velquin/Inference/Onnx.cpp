#include "Inference/Onnx.h"

#include "Inference/InferenceError.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velquin::inference {

namespace {

// Wire types of the protobuf encoding.
constexpr int kVarint = 0;
constexpr int kFixed64 = 1;
constexpr int kLengthDelimited = 2;
constexpr int kFixed32 = 5;

// Tensor element types of the format.
constexpr int kFloat = 1;
constexpr int kInt64 = 7;
constexpr int kFloat16 = 10;
constexpr int kBFloat16 = 16;

// Attribute types of the format.
constexpr int kAttributeFloat = 1;
constexpr int kAttributeInt = 2;
constexpr int kAttributeString = 3;
constexpr int kAttributeTensor = 4;
constexpr int kAttributeGraph = 5;
constexpr int kAttributeFloats = 6;
constexpr int kAttributeInts = 7;
constexpr int kAttributeStrings = 8;

// A field read from a message: its number, wire type and value (a number, or bytes in the file).
struct Field
{
    uint32_t number = 0;
    int wire = 0;
    uint64_t value = 0;
    const uint8_t* bytes = nullptr;
    size_t length = 0;
};

// Reads the fields of one message in order; `next` is false at its end and throws through `fail`
// on anything that does not fit inside the message.
class Reader
{
public:
    Reader(const uint8_t* begin, const uint8_t* end)
        : m_at(begin)
        , m_end(end)
    {
    }

    template <typename Fail> bool next(Field& field, const Fail& fail)
    {
        if (m_at >= m_end)
            return false;
        const uint64_t key = varint(fail);
        field.number = uint32_t(key >> 3);
        field.wire = int(key & 7);
        if (field.number == 0)
            fail(QStringLiteral("holds a field numbered 0"));
        switch (field.wire) {
        case kVarint:
            field.value = varint(fail);
            break;
        case kFixed64:
            take(8, field, fail);
            break;
        case kFixed32:
            take(4, field, fail);
            break;
        case kLengthDelimited: {
            const uint64_t length = varint(fail);
            if (length > uint64_t(m_end - m_at))
                fail(QStringLiteral("has a field longer than what is left of it"));
            take(size_t(length), field, fail);
            break;
        }
        default:
            fail(QStringLiteral("holds a field of an unknown wire type %1").arg(field.wire));
        }
        return true;
    }

    bool atEnd() const { return m_at >= m_end; }

    template <typename Fail> uint64_t varint(const Fail& fail)
    {
        uint64_t result = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (m_at >= m_end)
                fail(QStringLiteral("ends inside a number"));
            const uint8_t byte = *m_at++;
            result |= uint64_t(byte & 0x7f) << shift;
            if (!(byte & 0x80))
                return result;
        }
        fail(QStringLiteral("holds a number of more than ten bytes"));
    }

private:
    template <typename Fail> void take(size_t length, Field& field, const Fail& fail)
    {
        if (length > size_t(m_end - m_at))
            fail(QStringLiteral("ends inside a field"));
        field.bytes = m_at;
        field.length = length;
        m_at += length;
    }

    const uint8_t* m_at;
    const uint8_t* m_end;
};

QString text(const Field& field)
{
    return QString::fromUtf8(reinterpret_cast<const char*>(field.bytes), qsizetype(field.length));
}

} // namespace

OnnxFile::OnnxFile(const QString& path, const std::vector<std::vector<int64_t>>& inputs)
    : m_path(path)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail(QStringLiteral("cannot be opened (%1)").arg(QString::fromLocal8Bit(std::strerror(errno))));
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fail(QStringLiteral("is not a regular file"));
    }
    m_size = size_t(st.st_size);
    if (m_size == 0) {
        ::close(fd);
        fail(QStringLiteral("is empty"));
    }
    m_map = ::mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (m_map == MAP_FAILED) {
        m_map = nullptr;
        fail(QStringLiteral("cannot be mapped (%1)").arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    try {
        const auto* begin = static_cast<const uint8_t*>(m_map);
        parseModel(begin, begin + m_size, inputs);
    } catch (...) {
        ::munmap(m_map, m_size);
        m_map = nullptr;
        throw;
    }
}

OnnxFile::~OnnxFile()
{
    if (m_map)
        ::munmap(m_map, m_size);
}

void OnnxFile::fail(const QString& what) const
{
    throw InferenceError(QStringLiteral("The model file %1 %2").arg(m_path, what));
}

struct OnnxFile::Graph
{
    struct Branches
    {
        const uint8_t* thenBegin = nullptr;
        const uint8_t* thenEnd = nullptr;
        const uint8_t* elseBegin = nullptr;
        const uint8_t* elseEnd = nullptr;
    };
    std::vector<Node> nodes;
    std::vector<Branches> branches; // one per node
    QStringList inputs, outputs;
};

namespace {

// Operators that only move numbers about: the value they give holds the numbers of their first
// input.
bool movesOnly(const QString& op)
{
    static const QStringList kOps
        = { QStringLiteral("Identity"), QStringLiteral("Reshape"), QStringLiteral("Transpose"),
              QStringLiteral("Squeeze"), QStringLiteral("Unsqueeze"), QStringLiteral("Flatten") };
    return kOps.contains(op);
}

// Operators whose result has the shape of their first input.
bool keepsShape(const QString& op)
{
    static const QStringList kOps = { QStringLiteral("Identity"), QStringLiteral("InstanceNormalization"),
        QStringLiteral("BatchNormalization"), QStringLiteral("Abs"), QStringLiteral("Neg"),
        QStringLiteral("Relu"), QStringLiteral("LeakyRelu"), QStringLiteral("Elu"), QStringLiteral("Sigmoid"),
        QStringLiteral("Tanh"), QStringLiteral("Cast") };
    return kOps.contains(op);
}

QString numberText(double v)
{
    return QString::number(v, 'g', 7);
}

QString listText(const std::vector<double>& values)
{
    QStringList parts;
    for (double v : values)
        parts << numberText(v);
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

bool same(double value, double expected)
{
    return std::abs(value - expected) <= 1e-6 * std::max(std::abs(expected), 1e-6);
}

} // namespace

void OnnxFile::parseModel(
    const uint8_t* begin, const uint8_t* end, const std::vector<std::vector<int64_t>>& inputs)
{
    auto failing = [this](const QString& what) { fail(what); };
    Reader reader(begin, end);
    Field field;
    const uint8_t* graphBegin = nullptr;
    const uint8_t* graphEnd = nullptr;
    while (reader.next(field, failing)) {
        if (field.number == 7 && field.wire == kLengthDelimited) {
            if (graphBegin)
                fail(QStringLiteral("holds two graphs"));
            graphBegin = field.bytes;
            graphEnd = field.bytes + field.length;
        } else if (field.number == 8 && field.wire == kLengthDelimited) {
            // The operator sets: the standard one (no domain, or "ai.onnx") fixes the defaults.
            Reader set(field.bytes, field.bytes + field.length);
            Field f;
            QString domain;
            int version = 0;
            while (set.next(f, failing)) {
                if (f.number == 1 && f.wire == kLengthDelimited)
                    domain = text(f);
                else if (f.number == 2 && f.wire == kVarint)
                    version = int(std::min<uint64_t>(f.value, 1000));
            }
            if (domain.isEmpty() || domain == QLatin1String("ai.onnx"))
                m_opset = version;
        }
    }
    if (!graphBegin)
        fail(QStringLiteral("holds no graph: it is not an ONNX model"));
    Graph graph;
    parseGraph(graphBegin, graphEnd, graph);
    m_outputs = graph.outputs;
    size_t given = 0;
    for (const QString& name : graph.inputs) {
        if (m_initializers.contains(name))
            continue; // older exporters list the stored tensors among the inputs
        if (given >= inputs.size())
            break;
        const std::vector<int64_t>& wanted = inputs[given++];
        std::vector<int64_t> shape = m_shapes.value(name, wanted);
        auto shapeText = [](const std::vector<int64_t>& dims) {
            QStringList parts;
            for (int64_t d : dims)
                parts << (d < 0 ? QStringLiteral("any") : QString::number(d));
            return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
        };
        bool fits = shape.size() == wanted.size();
        for (size_t d = 0; fits && d < shape.size(); ++d) {
            if (shape[d] < 0)
                shape[d] = wanted[d];
            else
                fits = wanted[d] < 0 || wanted[d] == shape[d];
        }
        if (!fits)
            fail(QStringLiteral("takes its input %1 as %2; this model gives it %3")
                     .arg(name, shapeText(m_shapes.value(name)), shapeText(wanted)));
        m_shapes.insert(name, shape);
    }
    flatten(graph, 0);
    m_shapes.clear();
    m_known.clear();
    if (m_nodes.empty())
        fail(QStringLiteral("holds no graph: it is not an ONNX model"));
    for (const Node& node : m_nodes)
        if (node.op == QLatin1String("Identity") && node.inputs.size() == 1 && node.outputs.size() == 1)
            m_aliases.insert(node.outputs[0], node.inputs[0]);
}

void OnnxFile::parseGraph(const uint8_t* begin, const uint8_t* end, Graph& graph)
{
    auto failing = [this](const QString& what) { fail(what); };
    // A value's name and, where the file declares it, its shape (-1 for a dimension left open).
    auto valueInfo = [&](const Field& info, bool withShape) {
        Reader reader(info.bytes, info.bytes + info.length);
        Field f;
        QString name;
        std::optional<std::vector<int64_t>> shape;
        while (reader.next(f, failing)) {
            if (f.number == 1 && f.wire == kLengthDelimited) {
                name = text(f);
            } else if (f.number == 2 && f.wire == kLengthDelimited && withShape) {
                Reader type(f.bytes, f.bytes + f.length);
                Field t;
                while (type.next(t, failing)) {
                    if (t.number != 1 || t.wire != kLengthDelimited)
                        continue; // not a tensor
                    Reader tensorType(t.bytes, t.bytes + t.length);
                    Field tt;
                    while (tensorType.next(tt, failing)) {
                        if (tt.number != 2 || tt.wire != kLengthDelimited)
                            continue;
                        shape.emplace();
                        Reader dims(tt.bytes, tt.bytes + tt.length);
                        Field d;
                        while (dims.next(d, failing)) {
                            if (d.number != 1 || d.wire != kLengthDelimited)
                                continue;
                            int64_t size = -1;
                            Reader dim(d.bytes, d.bytes + d.length);
                            Field v;
                            while (dim.next(v, failing))
                                if (v.number == 1 && v.wire == kVarint && int64_t(v.value) >= 0)
                                    size = int64_t(v.value);
                            shape->push_back(size);
                            if (shape->size() > 16)
                                fail(QStringLiteral("declares a value of more than 16 dimensions"));
                        }
                    }
                }
            }
        }
        if (shape && !name.isEmpty())
            m_shapes.insert(name, *shape);
        return name;
    };
    Reader reader(begin, end);
    Field field;
    while (reader.next(field, failing)) {
        if (field.wire != kLengthDelimited)
            continue;
        switch (field.number) {
        case 1:
            parseNode(field.bytes, field.bytes + field.length, graph);
            break;
        case 5:
            parseTensor(field.bytes, field.bytes + field.length);
            break;
        case 11:
            graph.inputs << valueInfo(field, true);
            break;
        case 12:
            graph.outputs << valueInfo(field, false);
            break;
        case 13:
            valueInfo(field, true);
            break;
        default:
            break;
        }
    }
}

namespace {

// A small tensor of numbers written into an attribute (a Constant's value, the fill of
// ConstantOfShape), as doubles; nothing when it is large or of another kind.
template <typename Fail> std::optional<std::vector<double>> smallTensor(const Field& field, const Fail& fail)
{
    Reader reader(field.bytes, field.bytes + field.length);
    Field f;
    int type = 0;
    int64_t elements = 1;
    const uint8_t* raw = nullptr;
    size_t rawBytes = 0;
    std::vector<double> loose;
    while (reader.next(f, fail)) {
        if (f.number == 1 && f.wire == kVarint) {
            elements *= std::min<int64_t>(int64_t(f.value), 1 << 20);
            if (elements > 4096)
                return std::nullopt;
        } else if (f.number == 1 && f.wire == kLengthDelimited) {
            Reader packed(f.bytes, f.bytes + f.length);
            while (!packed.atEnd()) {
                elements *= std::min<int64_t>(int64_t(packed.varint(fail)), 1 << 20);
                if (elements > 4096)
                    return std::nullopt;
            }
        } else if (f.number == 2 && f.wire == kVarint) {
            type = int(f.value);
        } else if (f.number == 9 && f.wire == kLengthDelimited) {
            raw = f.bytes;
            rawBytes = f.length;
        } else if (f.number == 4 && f.wire == kFixed32) { // float_data, one at a time
            if (loose.size() > 4096)
                return std::nullopt;
            float v;
            std::memcpy(&v, f.bytes, 4);
            loose.push_back(v);
        } else if (f.number == 4 && f.wire == kLengthDelimited) {
            if (f.length > 4 * 4096)
                return std::nullopt;
            for (size_t at = 0; at + 4 <= f.length; at += 4) {
                float v;
                std::memcpy(&v, f.bytes + at, 4);
                loose.push_back(v);
            }
        } else if ((f.number == 5 || f.number == 7) && f.wire == kVarint) { // int32_data, int64_data
            if (loose.size() > 4096)
                return std::nullopt;
            loose.push_back(double(int64_t(f.value)));
        } else if ((f.number == 5 || f.number == 7) && f.wire == kLengthDelimited) {
            Reader packed(f.bytes, f.bytes + f.length);
            while (!packed.atEnd() && loose.size() <= 4096)
                loose.push_back(double(int64_t(packed.varint(fail))));
        }
    }
    std::vector<double> values;
    if (raw) {
        size_t size = 0;
        switch (type) {
        case kFloat:
        case 6: // int32
            size = 4;
            break;
        case kInt64:
        case 11: // double
            size = 8;
            break;
        case 2: // uint8
        case 3: // int8
        case 9: // bool
            size = 1;
            break;
        default:
            return std::nullopt;
        }
        if (rawBytes != size_t(elements) * size)
            return std::nullopt;
        for (size_t at = 0; at < rawBytes; at += size) {
            const uint8_t* p = raw + at;
            switch (type) {
            case kFloat: {
                float v;
                std::memcpy(&v, p, 4);
                values.push_back(v);
                break;
            }
            case 6: {
                int32_t v;
                std::memcpy(&v, p, 4);
                values.push_back(v);
                break;
            }
            case kInt64: {
                int64_t v;
                std::memcpy(&v, p, 8);
                values.push_back(double(v));
                break;
            }
            case 11: {
                double v;
                std::memcpy(&v, p, 8);
                values.push_back(v);
                break;
            }
            case 3:
                values.push_back(double(int8_t(*p)));
                break;
            default:
                values.push_back(double(*p));
                break;
            }
        }
    } else {
        if (loose.size() != size_t(elements))
            return std::nullopt;
        values = std::move(loose);
    }
    return values;
}

} // namespace

void OnnxFile::parseNode(const uint8_t* begin, const uint8_t* end, Graph& graph)
{
    auto failing = [this](const QString& what) { fail(what); };
    Reader reader(begin, end);
    Field field;
    Node node;
    Graph::Branches branches;
    while (reader.next(field, failing)) {
        if (field.wire != kLengthDelimited)
            continue;
        switch (field.number) {
        case 1:
            node.inputs << text(field);
            break;
        case 2:
            node.outputs << text(field);
            break;
        case 3:
            node.name = text(field);
            break;
        case 4:
            node.op = text(field);
            break;
        case 5: {
            Reader attribute(field.bytes, field.bytes + field.length);
            Field a;
            QString name;
            int type = 0;
            std::optional<double> f, i;
            std::vector<double> numbers;
            QStringList texts;
            std::optional<std::vector<double>> tensor;
            const uint8_t* graphBegin = nullptr;
            const uint8_t* graphEnd = nullptr;
            while (attribute.next(a, failing)) {
                if (a.number == 1 && a.wire == kLengthDelimited) {
                    name = text(a);
                } else if (a.number == 2 && a.wire == kFixed32) {
                    float v;
                    std::memcpy(&v, a.bytes, 4);
                    f = v;
                } else if (a.number == 3 && a.wire == kVarint) {
                    i = double(int64_t(a.value));
                } else if ((a.number == 4 || a.number == 9) && a.wire == kLengthDelimited) {
                    texts << text(a);
                } else if (a.number == 5 && a.wire == kLengthDelimited) {
                    tensor = smallTensor(a, failing);
                } else if (a.number == 6 && a.wire == kLengthDelimited) {
                    graphBegin = a.bytes;
                    graphEnd = a.bytes + a.length;
                } else if (a.number == 7 && a.wire == kFixed32) {
                    float v;
                    std::memcpy(&v, a.bytes, 4);
                    numbers.push_back(v);
                } else if (a.number == 7 && a.wire == kLengthDelimited) {
                    for (size_t at = 0; at + 4 <= a.length && numbers.size() <= 4096; at += 4) {
                        float v;
                        std::memcpy(&v, a.bytes + at, 4);
                        numbers.push_back(v);
                    }
                } else if (a.number == 8 && a.wire == kVarint) {
                    numbers.push_back(double(int64_t(a.value)));
                } else if (a.number == 8 && a.wire == kLengthDelimited) {
                    Reader packed(a.bytes, a.bytes + a.length);
                    while (!packed.atEnd() && numbers.size() <= 4096)
                        numbers.push_back(double(int64_t(packed.varint(failing))));
                } else if (a.number == 20 && a.wire == kVarint) {
                    type = int(a.value);
                }
                if (numbers.size() > 4096 || texts.size() > 4096)
                    fail(QStringLiteral("holds an attribute of more than 4096 values in node %1")
                             .arg(node.name));
            }
            node.attributes << name;
            if (type == kAttributeFloat && f)
                node.numbers.insert(name, *f);
            else if (type == kAttributeInt && i)
                node.numbers.insert(name, *i);
            else if (type == kAttributeString || type == kAttributeStrings)
                node.texts.insert(name, texts);
            else if (type == kAttributeFloats || type == kAttributeInts)
                node.lists.insert(name, numbers);
            else if (type == kAttributeTensor && tensor)
                node.lists.insert(name, *tensor);
            else if (type == kAttributeGraph && graphBegin) {
                if (name == QLatin1String("then_branch")) {
                    branches.thenBegin = graphBegin;
                    branches.thenEnd = graphEnd;
                } else if (name == QLatin1String("else_branch")) {
                    branches.elseBegin = graphBegin;
                    branches.elseEnd = graphEnd;
                }
            }
            break;
        }
        default:
            break;
        }
    }
    if (node.op.isEmpty())
        fail(QStringLiteral("holds a node without an operator"));
    graph.nodes.push_back(std::move(node));
    graph.branches.push_back(branches);
}

// The nodes in the order they run, each If replaced by the nodes of the branch its condition
// takes and an Identity from each of the branch's results to the If's.
void OnnxFile::flatten(Graph& graph, int depth)
{
    for (size_t n = 0; n < graph.nodes.size(); ++n) {
        Node& node = graph.nodes[n];
        if (node.op != QLatin1String("If")) {
            learn(node);
            m_nodes.push_back(std::move(node));
            continue;
        }
        const QString label = node.name.isEmpty() ? node.outputs.value(0) : node.name;
        if (depth >= 8)
            fail(QStringLiteral("nests branches more than eight deep (If node %1)").arg(label));
        const std::vector<double> condition = m_known.value(node.inputs.value(0));
        if (condition.size() != 1 || std::isnan(condition[0]))
            fail(QStringLiteral("chooses between two branches (If node %1) by something its stored shapes "
                                "and constants leave open; only a branch they decide can be read")
                     .arg(label));
        const Graph::Branches& b = graph.branches[n];
        const bool taken = condition[0] != 0;
        const uint8_t* begin = taken ? b.thenBegin : b.elseBegin;
        const uint8_t* end = taken ? b.thenEnd : b.elseEnd;
        if (!begin)
            fail(QStringLiteral("holds an If node %1 without its %2 branch")
                     .arg(label, taken ? QStringLiteral("then") : QStringLiteral("else")));
        Graph branch;
        parseGraph(begin, end, branch);
        if (branch.outputs.size() != node.outputs.size())
            fail(QStringLiteral("holds an If node %1 whose branch gives %2 results for its %3")
                     .arg(label)
                     .arg(branch.outputs.size())
                     .arg(node.outputs.size()));
        flatten(branch, depth + 1);
        for (qsizetype k = 0; k < node.outputs.size(); ++k) {
            Node result;
            result.op = QStringLiteral("Identity");
            result.name = label;
            result.inputs << branch.outputs[k];
            result.outputs << node.outputs[k];
            learn(result);
            m_nodes.push_back(std::move(result));
        }
    }
}

// What a node fixes from what is already fixed: shapes through operators that keep them, and the
// few operators exporters build a branch's condition from (the shape of a value, one of its
// dimensions, a comparison).
void OnnxFile::learn(const Node& node)
{
    if (node.outputs.isEmpty())
        return;
    const QString& out = node.outputs[0];
    const QString in = node.inputs.value(0);
    if (keepsShape(node.op) && m_shapes.contains(in))
        m_shapes.insert(out, m_shapes.value(in));
    auto known = [&](int k) -> const std::vector<double>* {
        const auto found = m_known.constFind(node.inputs.value(k));
        return found == m_known.constEnd() ? nullptr : &found.value();
    };
    const double open = std::numeric_limits<double>::quiet_NaN();
    if (node.op == QLatin1String("Constant")) {
        if (node.lists.contains(QStringLiteral("value")))
            m_known.insert(out, node.lists.value(QStringLiteral("value")));
        else if (node.numbers.contains(QStringLiteral("value_int")))
            m_known.insert(out, { node.numbers.value(QStringLiteral("value_int")) });
        else if (node.lists.contains(QStringLiteral("value_ints")))
            m_known.insert(out, node.lists.value(QStringLiteral("value_ints")));
    } else if (node.op == QLatin1String("Shape")) {
        std::vector<int64_t> shape;
        if (m_shapes.contains(in))
            shape = m_shapes.value(in);
        else if (const TensorView* t = initializer(in))
            shape = t->shape;
        else
            return;
        const int64_t rank = int64_t(shape.size());
        auto clampAxis = [rank](double v) {
            int64_t a = int64_t(v);
            if (a < 0)
                a += rank;
            return std::clamp<int64_t>(a, 0, rank);
        };
        const int64_t from = clampAxis(node.numbers.value(QStringLiteral("start"), 0));
        const int64_t to = node.numbers.contains(QStringLiteral("end"))
            ? clampAxis(node.numbers.value(QStringLiteral("end")))
            : rank;
        std::vector<double> dims;
        for (int64_t d = from; d < to; ++d)
            dims.push_back(shape[size_t(d)] < 0 ? open : double(shape[size_t(d)]));
        m_known.insert(out, dims);
    } else if (node.op == QLatin1String("Gather")) {
        const auto* data = known(0);
        const auto* indices = known(1);
        if (!data || !indices || node.numbers.value(QStringLiteral("axis"), 0) != 0)
            return;
        std::vector<double> picked;
        for (double i : *indices) {
            if (std::isnan(i))
                return;
            int64_t at = int64_t(i);
            if (at < 0)
                at += int64_t(data->size());
            if (at < 0 || at >= int64_t(data->size()))
                return;
            picked.push_back((*data)[size_t(at)]);
        }
        m_known.insert(out, picked);
    } else if (node.op == QLatin1String("Equal") || node.op == QLatin1String("Greater")
        || node.op == QLatin1String("Less") || node.op == QLatin1String("And")
        || node.op == QLatin1String("Or")) {
        const auto* a = known(0);
        const auto* b = known(1);
        if (!a || !b || a->empty() || b->empty()
            || (a->size() != b->size() && a->size() != 1 && b->size() != 1))
            return;
        std::vector<double> result(std::max(a->size(), b->size()));
        for (size_t i = 0; i < result.size(); ++i) {
            const double x = (*a)[a->size() == 1 ? 0 : i], y = (*b)[b->size() == 1 ? 0 : i];
            if (std::isnan(x) || std::isnan(y))
                result[i] = open;
            else if (node.op == QLatin1String("Equal"))
                result[i] = x == y;
            else if (node.op == QLatin1String("Greater"))
                result[i] = x > y;
            else if (node.op == QLatin1String("Less"))
                result[i] = x < y;
            else if (node.op == QLatin1String("And"))
                result[i] = x != 0 && y != 0;
            else
                result[i] = x != 0 || y != 0;
        }
        m_known.insert(out, result);
    } else if (node.op == QLatin1String("Not")) {
        if (const auto* a = known(0)) {
            std::vector<double> result(*a);
            for (double& v : result)
                v = std::isnan(v) ? open : double(v == 0);
            m_known.insert(out, result);
        }
    } else if (node.op == QLatin1String("Cast") || movesOnly(node.op)) {
        if (const auto* a = known(0)) {
            std::vector<double> result(*a);
            if (node.op == QLatin1String("Cast") && node.numbers.value(QStringLiteral("to")) == 9)
                for (double& v : result)
                    v = std::isnan(v) ? open : double(v != 0);
            m_known.insert(out, result);
        }
    }
}

void OnnxFile::parseTensor(const uint8_t* begin, const uint8_t* end)
{
    auto failing = [this](const QString& what) { fail(what); };
    Reader reader(begin, end);
    Field field;
    TensorView t;
    t.file = m_path;
    int type = 0;
    const uint8_t* data = nullptr;
    size_t bytes = 0;
    std::vector<float> looseFloats; // float_data written one number at a time
    bool external = false;
    while (reader.next(field, failing)) {
        switch (field.number) {
        case 1: // dims
            if (field.wire == kVarint) {
                t.shape.push_back(int64_t(field.value));
            } else if (field.wire == kLengthDelimited) {
                Reader packed(field.bytes, field.bytes + field.length);
                while (!packed.atEnd()) {
                    t.shape.push_back(int64_t(packed.varint(failing)));
                    if (t.shape.size() > 16)
                        fail(QStringLiteral("holds a tensor of more than 16 dimensions"));
                }
            }
            break;
        case 2:
            if (field.wire == kVarint)
                type = int(field.value);
            break;
        case 4: // float_data
            if (field.wire == kLengthDelimited) {
                data = field.bytes;
                bytes = field.length;
            } else if (field.wire == kFixed32) {
                float v;
                std::memcpy(&v, field.bytes, 4);
                looseFloats.push_back(v);
            }
            break;
        case 8:
            if (field.wire == kLengthDelimited)
                t.name = text(field);
            break;
        case 9: // raw_data
            if (field.wire == kLengthDelimited) {
                data = field.bytes;
                bytes = field.length;
            }
            break;
        case 14: // data_location: 1 is external
            if (field.wire == kVarint && field.value == 1)
                external = true;
            break;
        default:
            break;
        }
    }
    if (t.name.isEmpty())
        return; // nothing can refer to it
    if (external)
        fail(QStringLiteral("keeps tensor %1 in another file; only self-contained models are read")
                 .arg(t.name));
    switch (type) {
    case kFloat:
        t.dtype = DType::F32;
        break;
    case kFloat16:
        t.dtype = DType::F16;
        break;
    case kBFloat16:
        t.dtype = DType::BF16;
        break;
    case kInt64:
        t.dtype = DType::I64;
        break;
    default:
        return; // a type no network here stores weights in; asking for it says it is missing
    }
    int64_t elements = 1;
    for (int64_t d : t.shape) {
        if (d < 0 || (d > 0 && elements > (int64_t(1) << 40) / d))
            fail(QStringLiteral("gives tensor %1 an impossible shape").arg(t.name));
        elements *= d;
    }
    if (!looseFloats.empty() && t.dtype == DType::F32) {
        auto owned = std::make_shared<std::vector<float>>(std::move(looseFloats));
        data = reinterpret_cast<const uint8_t*>(owned->data());
        bytes = owned->size() * sizeof(float);
        t.owner = owned;
    }
    if (bytes != size_t(elements) * size_t(dtypeSize(t.dtype)))
        fail(QStringLiteral("holds %1 bytes for tensor %2 of shape %3; it needs %4")
                 .arg(bytes)
                 .arg(t.name, t.shapeText())
                 .arg(size_t(elements) * size_t(dtypeSize(t.dtype))));
    if (!t.owner && reinterpret_cast<uintptr_t>(data) % size_t(dtypeSize(t.dtype)) != 0) {
        // The encoding does not align tensors: copy those that are not, so they read as numbers.
        auto owned = std::make_shared<std::vector<uint64_t>>((bytes + 7) / 8);
        std::memcpy(owned->data(), data, bytes);
        data = reinterpret_cast<const uint8_t*>(owned->data());
        t.owner = owned;
    }
    t.data = data;
    t.bytes = bytes;
    if (m_initializers.contains(t.name))
        fail(QStringLiteral("stores tensor %1 twice").arg(t.name));
    m_initializers.insert(t.name, std::move(t));
}

std::vector<const OnnxFile::Node*> OnnxFile::nodesOf(const QString& op) const
{
    std::vector<const Node*> found;
    for (const Node& node : m_nodes)
        if (node.op == op)
            found.push_back(&node);
    return found;
}

const OnnxFile::Node* OnnxFile::consumerOf(const QString& value) const
{
    for (const Node& node : m_nodes)
        if (node.inputs.contains(value))
            return &node;
    return nullptr;
}

std::vector<const OnnxFile::Node*> OnnxFile::consumersOf(const QString& value) const
{
    std::vector<const Node*> found;
    for (const Node& node : m_nodes)
        if (node.inputs.contains(value))
            found.push_back(&node);
    return found;
}

const OnnxFile::Node* OnnxFile::producerOf(const QString& value) const
{
    for (const Node& node : m_nodes)
        if (node.outputs.contains(value))
            return &node;
    return nullptr;
}

namespace {

// A use of a value that reads only its shape: Shape itself, or nodes moving the numbers about
// whose results go only to such uses.
// `budget` bounds the nodes looked at, so that a hostile graph of many uses cannot make this slow.
bool readsShapeOnly(const OnnxFile& file, const OnnxFile::Node& node, int& budget, int depth = 0)
{
    if (node.op == QLatin1String("Shape"))
        return true;
    if (!movesOnly(node.op) || depth > 16 || --budget < 0 || node.outputs.isEmpty()
        || file.isGraphOutput(node.outputs[0]))
        return false;
    const auto uses = file.consumersOf(node.outputs[0]);
    if (uses.empty())
        return false;
    for (const OnnxFile::Node* use : uses)
        if (!readsShapeOnly(file, *use, budget, depth + 1))
            return false;
    return true;
}

} // namespace

const OnnxFile::Node* OnnxFile::nextComputation(const QString& value, const QString& after) const
{
    QString at = value;
    for (int hops = 0; hops < 64; ++hops) {
        std::vector<const Node*> uses;
        for (const Node* use : consumersOf(at)) {
            int budget = 256;
            if (!readsShapeOnly(*this, *use, budget))
                uses.push_back(use);
        }
        if (uses.empty()) {
            if (isGraphOutput(at))
                return nullptr;
            fail(QStringLiteral("computes nothing with what comes %1").arg(after));
        }
        if (uses.size() > 1 || isGraphOutput(at))
            fail(QStringLiteral("uses what comes %1 in %2 places; this model uses it once")
                     .arg(after)
                     .arg(uses.size() + (isGraphOutput(at) ? 1 : 0)));
        const Node* next = uses[0];
        if (!movesOnly(next->op) || next->inputs.value(0) != at || next->outputs.isEmpty())
            return next;
        at = next->outputs[0];
    }
    fail(QStringLiteral("moves what comes %1 about more than 64 times").arg(after));
}

const OnnxFile::Node& OnnxFile::expectNext(
    const QString& value, const QStringList& ops, const QString& after) const
{
    const Node* next = nextComputation(value, after);
    const QString expected = ops.join(QStringLiteral(" or "));
    if (!next)
        fail(QStringLiteral("ends %1, where this model computes %2").arg(after, expected));
    if (!ops.contains(next->op))
        fail(QStringLiteral("computes %1 %2, where this model computes %3").arg(next->op, after, expected));
    return *next;
}

void OnnxFile::expectNumber(const Node& node, const QString& attribute, double expected,
    std::optional<double> fallback, const QString& what) const
{
    double value = 0;
    if (node.numbers.contains(attribute))
        value = node.numbers.value(attribute);
    else if (node.attributes.contains(attribute))
        fail(QStringLiteral("gives %1 (%2) a %3 that is not one number").arg(what, node.op, attribute));
    else if (fallback)
        value = *fallback;
    else
        fail(QStringLiteral("gives %1 (%2) no %3; this model computes with %4")
                 .arg(what, node.op, attribute, numberText(expected)));
    if (!same(value, expected))
        fail(QStringLiteral("gives %1 (%2) %3 %4; this model computes with %5")
                 .arg(what, node.op, attribute, numberText(value), numberText(expected)));
}

void OnnxFile::expectList(const Node& node, const QString& attribute, const std::vector<double>& expected,
    std::optional<std::vector<double>> fallback, const QString& what) const
{
    std::vector<double> value;
    if (node.lists.contains(attribute))
        value = node.lists.value(attribute);
    else if (node.attributes.contains(attribute))
        fail(
            QStringLiteral("gives %1 (%2) a %3 that is not a list of numbers").arg(what, node.op, attribute));
    else if (fallback)
        value = *fallback;
    else
        fail(QStringLiteral("gives %1 (%2) no %3; this model computes with %4")
                 .arg(what, node.op, attribute, listText(expected)));
    bool equal = value.size() == expected.size();
    for (size_t i = 0; equal && i < value.size(); ++i)
        equal = same(value[i], expected[i]);
    if (!equal)
        fail(QStringLiteral("gives %1 (%2) %3 %4; this model computes with %5")
                 .arg(what, node.op, attribute, listText(value), listText(expected)));
}

void OnnxFile::expectOnlyAttributes(const Node& node, const QStringList& known, const QString& what) const
{
    for (const QString& name : node.attributes)
        if (!known.contains(name))
            fail(QStringLiteral("gives %1 (%2) the attribute %3, which this model does not compute with")
                     .arg(what, node.op, name));
}

const TensorView* OnnxFile::initializer(const QString& value) const
{
    QString name = value;
    for (int hops = 0; hops < 16; ++hops) {
        const auto found = m_initializers.constFind(name);
        if (found != m_initializers.constEnd())
            return &found.value();
        const auto alias = m_aliases.constFind(name);
        if (alias == m_aliases.constEnd())
            return nullptr;
        name = alias.value();
    }
    return nullptr;
}

std::vector<float> OnnxFile::floats(
    const QString& value, const std::vector<int64_t>& shape, const QString& what) const
{
    const TensorView* t = initializer(value);
    if (!t && producerOf(value))
        fail(QStringLiteral("computes %1 (%2) in its graph instead of storing it; only models exported "
                            "with constant folding are read")
                 .arg(what, value));
    if (!t)
        fail(QStringLiteral("does not store %1 (%2)").arg(what, value));
    if (t->shape != shape) {
        QStringList dims;
        for (int64_t d : shape)
            dims << QString::number(d);
        fail(QStringLiteral("stores %1 (%2) with shape %3; it must be [%4]")
                 .arg(what, value, t->shapeText(), dims.join(QStringLiteral(", "))));
    }
    if (t->dtype != DType::F32 && t->dtype != DType::F16 && t->dtype != DType::BF16)
        fail(QStringLiteral("stores %1 (%2) as %3, not as floats").arg(what, value, dtypeName(t->dtype)));
    return toFloatVector(*t);
}

const TensorView* OnnxFile::initializerEndingWith(const QString& suffix) const
{
    const TensorView* found = nullptr;
    for (auto it = m_initializers.constBegin(); it != m_initializers.constEnd(); ++it)
        if (it.key() == suffix || it.key().endsWith(QLatin1Char('.') + suffix)) {
            if (found)
                return nullptr;
            found = &it.value();
        }
    return found;
}

OnnxFile::Linear OnnxFile::linear(const Node& node, int in, int out, const QString& what) const
{
    Linear layer;
    if (node.inputs.size() < 2)
        fail(QStringLiteral("holds a %1 node without weights for %2").arg(node.op, what));
    // MatMul multiplies by [in][out]; Gemm by [out][in] when it transposes its second input.
    const bool transposed
        = node.op != QLatin1String("Gemm") || node.numbers.value(QStringLiteral("transB"), 0) == 0;
    const std::vector<float> stored = floats(node.inputs[1],
        transposed ? std::vector<int64_t> { in, out } : std::vector<int64_t> { out, in }, what);
    if (transposed) {
        layer.weight.resize(stored.size());
        for (int i = 0; i < in; ++i)
            for (int o = 0; o < out; ++o)
                layer.weight[size_t(o) * size_t(in) + size_t(i)]
                    = stored[size_t(i) * size_t(out) + size_t(o)];
    } else {
        layer.weight = stored;
    }
    QString bias;
    if (node.op == QLatin1String("Gemm")) {
        if (node.inputs.size() > 2)
            bias = node.inputs[2];
    } else if (const Node* add = consumerOf(node.outputs.value(0));
               add && add->op == QLatin1String("Add") && add->inputs.size() == 2) {
        bias = add->inputs[0] == node.outputs.value(0) ? add->inputs[1] : add->inputs[0];
    }
    if (bias.isEmpty() || !initializer(bias))
        fail(QStringLiteral("holds no bias for %1").arg(what));
    layer.bias = floats(bias, { out }, what + QStringLiteral(" bias"));
    return layer;
}

} // namespace velquin::inference
