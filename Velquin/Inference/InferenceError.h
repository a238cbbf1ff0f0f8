#pragma once

#include "Platform/Error.h"

namespace velquin::inference {

// A model file or folder that cannot be used as it is: the text names the file, the tensor and
// what disagrees. Never thrown for a programming error.
class InferenceError : public velquin::Error
{
public:
    using velquin::Error::Error;
};

} // namespace velquin::inference
