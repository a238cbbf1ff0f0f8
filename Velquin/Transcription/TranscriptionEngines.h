#pragma once

#include <QList>
#include <QString>

namespace velquin {

// Defaults key of the speaker-labelling switch (Boolean, on when absent).
inline constexpr const char* kDiarizeSpeakersKey = "velquin.transcription.diarizeSpeakers";

class Defaults;

// The speaker-labelling switch: true when absent or not a Boolean. Default: the standard defaults.
bool diarizeSpeakersEnabled(const Defaults* defaults = nullptr);

class TranscriptionEngine;

namespace TranscriptionEngines {

// A model earlier versions offered that is no longer in the catalogue.
struct RetiredModel
{
    QString record; // its model-record name
    QString files; // the folder that held its files
};

// <Application Support>/Velquin/Models/<name>. Creates nothing.
QString modelsDirectory(const QString& name);

// The seven engines in catalogue order: Parakeet, Qwen3-ASR 0.6B and 1.7B, Cohere Transcribe, then
// the three cloud models. Always the same shared instances.
QList<TranscriptionEngine*> all();

// The engine whose model name equals `name` exactly, or null: the name is then a Whisper model.
TranscriptionEngine* engine(const QString& name);

QList<RetiredModel> retiredModels();

} // namespace TranscriptionEngines

} // namespace velquin
