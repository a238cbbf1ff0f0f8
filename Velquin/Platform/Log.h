#pragma once

#include <QLoggingCategory>

namespace velquin {

// Every logger of the application lives under the subsystem "com.velquin.audio"; the category is the
// owning type's name or a short fixed name. Categories are created once and live for the process.
//   qCInfo(velquin::logCategory("AudioMixer")) << "...";
// The resulting Qt category name is "com.velquin.audio.AudioMixer".
const QLoggingCategory& logCategory(const char* category);

inline constexpr const char* kLogSubsystem = "com.velquin.audio";

} // namespace velquin
