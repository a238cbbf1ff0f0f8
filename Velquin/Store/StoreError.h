#pragma once

#include "Platform/Error.h"
#include "Store/LLMError.h"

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

// Runs `fn`, reporting a store failure as LLMError::dataAccessError with the store's own text: the
// way the preferences and model-record repositories hand failures to the language-model layer.
template<typename Fn>
decltype(auto) reportingDataAccess(Fn&& fn)
{
    try {
        return fn();
    } catch (const StoreError& error) {
        throw LLMError::dataAccessError(error.errorDescription());
    }
}

} // namespace velquin
