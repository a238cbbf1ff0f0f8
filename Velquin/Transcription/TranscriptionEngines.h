#pragma once

#include <QString>

namespace velquin {

// Defaults key of the speaker-labelling switch (Boolean, on when absent).
inline constexpr const char* kDiarizeSpeakersKey = "velquin.transcription.diarizeSpeakers";

// The speaker-labelling switch: true when absent or not a Boolean.
bool diarizeSpeakersEnabled();

namespace TranscriptionEngines {

// <Application Support>/Velquin/Models/<name>. Creates nothing.
QString modelsDirectory(const QString& name);

} // namespace TranscriptionEngines

} // namespace velquin
