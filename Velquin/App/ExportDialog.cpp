#include "App/ExportDialog.h"

#include "UI/Recording/SummaryViewModel.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QWindow>

namespace velquin {

QFileDialog* askExportDestination(SummaryViewModel& viewModel, const QString& recordingID,
    const QString& suggestedName, QWindow* over, std::function<void()> finished)
{
    auto* dialog = new QFileDialog(nullptr, QStringLiteral("Export Recording"),
        SummaryViewModel::exportFolder().toLocalFile());
    dialog->setObjectName(QStringLiteral("exportDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    const QString suffix = QFileInfo(suggestedName).suffix();
    if (!suffix.isEmpty()) {
        dialog->setNameFilters({ QStringLiteral("Audio files (*.%1)").arg(suffix), QStringLiteral("All files (*)") });
        dialog->setDefaultSuffix(suffix);
    }
    dialog->selectFile(suggestedName);
    dialog->setWindowModality(Qt::ApplicationModal);
    // Qt's own dialog, when the desktop offers none, opens at a size that shows the folder well.
    dialog->resize(720, 480);
    if (over) {
        dialog->winId(); // a native window to hang on the panel, so it opens above it
        if (QWindow* handle = dialog->windowHandle())
            handle->setTransientParent(over);
    }
    QPointer<SummaryViewModel> vm(&viewModel);
    QObject::connect(dialog, &QDialog::accepted, &viewModel, [vm, recordingID, dialog] {
        const QList<QUrl> chosen = dialog->selectedUrls();
        if (vm && !chosen.isEmpty())
            vm->exportTo(recordingID, chosen.first().isLocalFile() ? chosen.first().toLocalFile() : chosen.first().toString());
    });
    QObject::connect(dialog, &QDialog::finished, dialog, [finished = std::move(finished)] {
        if (finished)
            finished();
    });
    dialog->open();
    return dialog;
}

} // namespace velquin
