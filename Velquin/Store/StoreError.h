#pragma once

#include "Platform/Error.h"

namespace velquin {

// A failure of the SQLite store itself (open, read, write, commit), carrying the database's own
// description. The recording and transcription-model repositories pass it on unchanged; the
// preferences and model-record repositories wrap its text in LLMError::dataAccessError.
class StoreError : public Error
{
public:
    explicit StoreError(QString description)
        : Error(std::move(description))
    {
    }
};

} // namespace velquin
