#include "Inference/Models/ChunkedDecoder.h"

#include "Inference/InferenceError.h"

#include <QFileInfo>

#include <algorithm>

namespace velquin::inference {

ChunkedDecoder::ChunkedDecoder(const QString& folder, const DecoderOptions& options)
    : m_weights(folder)
    , m_kernels(options.kernels ? *options.kernels : bestKernels())
    , m_pool(options.threads)
{
}

std::span<const float> ChunkedDecoder::prefill(std::span<const int> tokens, const Progress& progress)
{
    checkTokens(tokens);
    if (tokens.empty())
        throw InferenceError(QStringLiteral("There are no tokens to read"));
    const int total = int(tokens.size());
    for (int done = 0; done < total;) {
        const int count = std::min(kChunk, total - done);
        forward(tokens.subspan(size_t(done), size_t(count)), done + count == total);
        done += count;
        if (progress && !progress(done, total))
            throw DecodeCancelled();
    }
    return m_logits;
}

std::span<const float> ChunkedDecoder::decode(int token)
{
    const int one[1] = { token };
    checkTokens(one);
    forward(one, true);
    return m_logits;
}

void ChunkedDecoder::checkTokens(std::span<const int> tokens) const
{
    for (int t : tokens) {
        if (t < 0 || t >= m_vocab)
            throw InferenceError(QStringLiteral("Token id %1 is outside the vocabulary of %2").arg(t).arg(m_vocab));
    }
}

void ChunkedDecoder::apply(const Linear& w, const float* x, int count, float* y)
{
    if (count == 1)
        w.matvec(m_kernels, m_pool, x, m_prepared.data(), y);
    else
        w.matmul(m_kernels, m_pool, x, count, y, m_panel.data());
}

std::vector<float> ChunkedDecoder::floatVector(const QString& name, int size) const
{
    const TensorView& t = m_weights.tensor(name);
    if ((t.dtype != DType::F32 && t.dtype != DType::F16 && t.dtype != DType::BF16) || t.rank() != 1 || t.dim(0) != size)
        throw InferenceError(QStringLiteral("%1: tensor \"%2\" holds %3 %4; expected a float vector of %5")
                                 .arg(QFileInfo(t.file).fileName(), name, QLatin1String(dtypeName(t.dtype)), t.shapeText())
                                 .arg(size));
    return toFloatVector(t);
}

void ChunkedDecoder::allocateBuffers(int widestCols)
{
    // Room for up to three products of one input in a single pass of the pool.
    m_prepared.resize(KernelSet::preparedSize(widestCols) * 3);
    m_panel.resize(Linear::panelFloats(widestCols, kChunk, m_pool.size()));
    m_logits.resize(size_t(m_vocab));
}

size_t ChunkedDecoder::bufferBytes() const
{
    return (m_prepared.size() + m_panel.size() + m_logits.size()) * sizeof(float);
}

} // namespace velquin::inference
