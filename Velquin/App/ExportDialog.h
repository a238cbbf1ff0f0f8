#pragma once

#include <QPointer>
#include <QString>

#include <functional>

class QFileDialog;
class QWindow;

namespace velquin {

class SummaryViewModel;

// Asks where to save a copy of a recording's audio, with the desktop's own save dialog: the XDG
// desktop portal or the platform theme's dialog where the desktop offers one, else Qt's file
// dialog in a window of its own. It proposes `suggestedName` in the documents folder, takes a
// typed path, and hands the choice to the view model, which copies on a worker. `finished` runs
// when the dialog closes, whatever the answer. Main thread only.
QFileDialog* askExportDestination(SummaryViewModel& viewModel, const QString& recordingID,
    const QString& suggestedName, QWindow* over, std::function<void()> finished = {});

} // namespace velquin
