#pragma once

#include <QString>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace velquin::inference {

// Element types a checkpoint may hold. Only the ones the kernels read are accepted by the reader.
enum class DType { F32, F16, BF16, U32, I32, U8, I8, I64 };

int dtypeSize(DType type);
const char* dtypeName(DType type);
// The type for a safetensors dtype string, or false when it is none we read.
bool dtypeFromName(const QString& name, DType& type);

inline float bf16ToFloat(uint16_t h)
{
    const uint32_t bits = uint32_t(h) << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

float f16ToFloat(uint16_t h);
uint16_t floatToF16(float f);
// The nearest bfloat16 (ties to even); a NaN stays a NaN.
uint16_t floatToBf16(float f);

// A tensor inside a mapped checkpoint (or, rarely, a copy the view owns): its type, shape and bytes.
// The view never outlives the mapping it points into; the loader keeps both together.
struct TensorView
{
    QString name;
    QString file; // the file it came from, for error texts
    DType dtype = DType::F32;
    std::vector<int64_t> shape;
    const void* data = nullptr;
    size_t bytes = 0;
    std::shared_ptr<const void> owner; // set when the bytes had to be copied for alignment

    int64_t elements() const;
    int64_t dim(int i) const { return shape[size_t(i)]; }
    int rank() const { return int(shape.size()); }
    QString shapeText() const;
    template <typename T> const T* as() const { return static_cast<const T*>(data); }
};

// Any float tensor (F32/F16/BF16) converted to F32; used for the small vectors (norm weights).
std::vector<float> toFloatVector(const TensorView& tensor);

// Gives the kernel back the whole pages of mapped bytes the model no longer reads (a converted copy
// is used instead); the mapping stays valid and would read them from the file again.
void releaseMappedPages(const void* data, size_t bytes);

} // namespace velquin::inference
