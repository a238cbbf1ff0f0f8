#pragma once

#include "Inference/Tensor.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace velquin::inference {

// One ONNX model file mapped read-only and read as data: the graph's nodes (operator, inputs,
// outputs, attributes) and its stored tensors, nothing run. A branch (If node) whose condition the
// stored shapes and constants decide is read as the branch taken, its nodes in place of the If;
// one that depends on what neither the file nor the caller's input shapes fix is refused. The protobuf encoding is
// walked by hand with every length checked against the file, so a damaged or hostile file ends
// in an InferenceError naming the file, never in a read outside the mapping. Tensors kept in
// files of their own (external data) are refused: a model folder is checked file by file on
// download, and a tensor must not point to anything else.
class OnnxFile
{
public:
    struct Node
    {
        QString op; // "Conv", "LSTM", ...
        QString name;
        QStringList inputs; // empty strings for inputs left out
        QStringList outputs;
        QHash<QString, double> numbers; // attributes holding one integer or float
        QHash<QString, std::vector<double>> lists; // lists of integers or floats; small numeric tensors
        QHash<QString, QStringList> texts; // attributes holding one text or a list of them
        QStringList attributes; // the names of all of them, whatever their kind
    };

    // `inputs`: the shapes the caller will give the graph's inputs, in their order (-1 where it
    // varies); they fix what the file leaves open, so that a branch on them can be decided. A
    // fixed dimension of the file that differs from them is refused.
    explicit OnnxFile(const QString& path, const std::vector<std::vector<int64_t>>& inputs = {});
    ~OnnxFile();
    OnnxFile(const OnnxFile&) = delete;
    OnnxFile& operator=(const OnnxFile&) = delete;

    const QString& path() const { return m_path; }
    // The graph's nodes in the file's order (an exporter writes them in the order they run).
    const std::vector<Node>& nodes() const { return m_nodes; }
    // The version of the standard operator set the file is written for (0 when it does not say).
    int opset() const { return m_opset; }
    std::vector<const Node*> nodesOf(const QString& op) const;
    // The first node that reads `value`, or null; all of them, in order.
    const Node* consumerOf(const QString& value) const;
    std::vector<const Node*> consumersOf(const QString& value) const;
    // The node that computes `value`, or null (a stored tensor or the graph's input).
    const Node* producerOf(const QString& value) const;
    bool isGraphOutput(const QString& value) const { return m_outputs.contains(value); }

    // The next node that computes with the numbers of `value`: nodes that only move them about
    // (Identity, Reshape, Transpose, Squeeze, Unsqueeze, Flatten) are passed over, and so are
    // uses that read only its shape. Null when the value leaves the graph as its output; throws
    // when it is used twice or goes nowhere. `after` says where, in the model's own words.
    const Node* nextComputation(const QString& value, const QString& after) const;
    // As nextComputation, and it must be one of `ops`; throws naming the operator found instead.
    const Node& expectNext(const QString& value, const QStringList& ops, const QString& after) const;

    // A structural attribute must hold what the model's code computes with: `fallback` is the
    // format's default when the attribute is left out (none: it must be given). Throws naming
    // the file, `what`, the attribute and both values.
    void expectNumber(const Node& node, const QString& attribute, double expected,
        std::optional<double> fallback, const QString& what) const;
    void expectList(const Node& node, const QString& attribute, const std::vector<double>& expected,
        std::optional<std::vector<double>> fallback, const QString& what) const;
    // Only attributes named in `known` may be given (any other changes what is computed).
    void expectOnlyAttributes(const Node& node, const QStringList& known, const QString& what) const;
    [[noreturn]] void refuse(const QString& what) const { fail(what); }

    // The stored tensor a value is, following Identity nodes (exporters write a tensor used in
    // several places once and alias it); null when the value is computed.
    const TensorView* initializer(const QString& value) const;
    // The stored tensor as F32 after its shape is checked; throws InferenceError naming the file,
    // the value and `what` (the model's own words for it) otherwise.
    std::vector<float> floats(
        const QString& value, const std::vector<int64_t>& shape, const QString& what) const;

    // The one stored tensor whose name ends with `suffix` (exporters prefix names with the path of
    // the module that holds them); null when none or several do.
    const TensorView* initializerEndingWith(const QString& suffix) const;

    // A fully connected layer as the exporter writes it: Gemm (weight [out][in] with transB, or
    // [in][out]) or MatMul by [in][out] followed by an Add of the bias. Weight as [out][in].
    struct Linear
    {
        std::vector<float> weight, bias;
    };
    Linear linear(const Node& node, int in, int out, const QString& what) const;

private:
    struct Graph;
    void parseModel(const uint8_t* begin, const uint8_t* end, const std::vector<std::vector<int64_t>>& inputs);
    void parseGraph(const uint8_t* begin, const uint8_t* end, Graph& graph);
    void parseNode(const uint8_t* begin, const uint8_t* end, Graph& graph);
    void flatten(Graph& graph, int depth);
    void learn(const Node& node);
    void parseTensor(const uint8_t* begin, const uint8_t* end);
    [[noreturn]] void fail(const QString& what) const;

    QString m_path;
    void* m_map = nullptr;
    size_t m_size = 0;
    std::vector<Node> m_nodes;
    QHash<QString, TensorView> m_initializers;
    QHash<QString, QString> m_aliases; // Identity output -> input
    QStringList m_outputs;
    int m_opset = 0;
    // While reading: what the stored shapes and constants fix (shapes: -1 for a dimension left
    // open; values: NaN for a number left open).
    QHash<QString, std::vector<int64_t>> m_shapes;
    QHash<QString, std::vector<double>> m_known;
};

} // namespace velquin::inference
