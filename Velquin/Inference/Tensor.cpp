#include "Inference/Tensor.h"

#include <QStringList>

#include <cmath>

#include <sys/mman.h>
#include <unistd.h>

namespace velquin::inference {

int dtypeSize(DType type)
{
    switch (type) {
    case DType::F32:
    case DType::U32:
    case DType::I32:
        return 4;
    case DType::F16:
    case DType::BF16:
        return 2;
    case DType::U8:
    case DType::I8:
        return 1;
    case DType::I64:
        return 8;
    }
    return 1;
}

const char* dtypeName(DType type)
{
    switch (type) {
    case DType::F32:
        return "F32";
    case DType::F16:
        return "F16";
    case DType::BF16:
        return "BF16";
    case DType::U32:
        return "U32";
    case DType::I32:
        return "I32";
    case DType::U8:
        return "U8";
    case DType::I8:
        return "I8";
    case DType::I64:
        return "I64";
    }
    return "?";
}

bool dtypeFromName(const QString& name, DType& type)
{
    static const struct {
        const char* name;
        DType type;
    } kTypes[] = { { "F32", DType::F32 }, { "F16", DType::F16 }, { "BF16", DType::BF16 }, { "U32", DType::U32 },
        { "I32", DType::I32 }, { "U8", DType::U8 }, { "I8", DType::I8 }, { "I64", DType::I64 } };
    for (const auto& t : kTypes) {
        if (name == QLatin1String(t.name)) {
            type = t.type;
            return true;
        }
    }
    return false;
}

float f16ToFloat(uint16_t h)
{
    const uint32_t sign = uint32_t(h & 0x8000) << 16;
    uint32_t exponent = (h >> 10) & 0x1f;
    uint32_t mantissa = h & 0x3ff;
    uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else { // subnormal: normalise
            exponent = 127 - 15 + 1;
            while (!(mantissa & 0x400)) {
                mantissa <<= 1;
                --exponent;
            }
            mantissa &= 0x3ff;
            bits = sign | (exponent << 23) | (mantissa << 13);
        }
    } else if (exponent == 0x1f) {
        bits = sign | 0x7f800000 | (mantissa << 13);
    } else {
        bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

uint16_t floatToBf16(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    if ((u & 0x7fffffffu) > 0x7f800000u)
        return uint16_t((u >> 16) | 0x40);
    u += 0x7fffu + ((u >> 16) & 1u);
    return uint16_t(u >> 16);
}

uint16_t floatToF16(float f)
{
    // Round to nearest even, as the hardware conversion does.
    uint32_t x;
    std::memcpy(&x, &f, 4);
    const uint32_t sign = (x >> 16) & 0x8000;
    x &= 0x7fffffff;
    if (x >= 0x7f800000) // inf or nan
        return uint16_t(sign | 0x7c00 | (x > 0x7f800000 ? 0x200 : 0));
    if (x >= 0x477ff000) // rounds to a value beyond the largest half
        return uint16_t(sign | 0x7c00);
    if (x < 0x38800000) { // subnormal half or zero
        if (x < 0x33000000)
            return uint16_t(sign);
        const uint32_t e = x >> 23;
        uint32_t m = (x & 0x7fffff) | 0x800000;
        const int shift = int(126 - e); // 14..24 bits to drop below 2^-14
        const uint32_t half = m >> shift;
        const uint32_t rest = m & ((1u << shift) - 1);
        const uint32_t mid = 1u << (shift - 1);
        uint32_t r = half + ((rest > mid || (rest == mid && (half & 1))) ? 1 : 0);
        return uint16_t(sign | r);
    }
    const uint32_t rounded = x + 0xfff + ((x >> 13) & 1);
    return uint16_t(sign | ((rounded - 0x38000000) >> 13));
}

int64_t TensorView::elements() const
{
    int64_t n = 1;
    for (int64_t d : shape)
        n *= d;
    return n;
}

QString TensorView::shapeText() const
{
    QStringList parts;
    for (int64_t d : shape)
        parts << QString::number(d);
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

std::vector<float> toFloatVector(const TensorView& tensor)
{
    std::vector<float> out(size_t(tensor.elements()));
    for (size_t i = 0; i < out.size(); ++i) {
        switch (tensor.dtype) {
        case DType::F32:
            out[i] = tensor.as<float>()[i];
            break;
        case DType::F16:
            out[i] = f16ToFloat(tensor.as<uint16_t>()[i]);
            break;
        case DType::BF16:
            out[i] = bf16ToFloat(tensor.as<uint16_t>()[i]);
            break;
        default:
            out[i] = 0;
        }
    }
    return out;
}

void releaseMappedPages(const void* data, size_t bytes)
{
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

} // namespace velquin::inference
