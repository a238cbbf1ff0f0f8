#pragma once

#include <QString>

#include <optional>

namespace velquin {

// The system message of a summary: the user's own template or the built-in meeting-notes prompt,
// plus the user's instructions for this one summary wrapped in two fixed blocks.
struct SystemPrompt
{
    static const QString& defaultSystemPrompt();
    static QString openingInstructionsBlock();
    static QString closingInstructionsBlock();

    // Instructions that are blank after trimming add nothing.
    static QString compose(
        const std::optional<QString>& promptTemplate, const std::optional<QString>& additionalInstructions);
};

} // namespace velquin
