/*
 * Builds and runs the Qt file-open dialog, turning classic '|'-separated strings into the forms Qt
 * expects. The chooser has the dialog fully set up first, then runs it modally and returns an
 * absolute path or nothing. No state is kept between calls.
 */
#include "ui/FileChooser.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

#include "ui/FlashFileTypes.h"

namespace tamberlow {
namespace {

QString FromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

QStringList ToQtNameFilters(std::string_view classicFilter) {
    const QStringList parts = FromUtf8(classicFilter).split(u'|');
    QStringList filters;
    // Pairs of name and patterns; the list ends with an empty entry after the last '|'.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        // An empty name ends the list early; the lone empty entry after a final '|' has no
        // partner, so the loop condition already stops before it.
        if (parts[i].isEmpty()) {
            break;
        }
        const QStringList patterns = parts[i + 1].split(u';', Qt::SkipEmptyParts);
        // Two-argument arg() fills both places in one pass, so a "%1" inside the name stays
        // untouched. "*.hex;*.rom" becomes "(*.hex *.rom)" after the name.
        filters << QStringLiteral("%1 (%2)").arg(parts[i], patterns.join(u' '));
    }
    return filters;
}

QString DefaultSuffix(std::string_view classicDefaultExtension) {
    return FromUtf8(classicDefaultExtension).section(u';', 0, 0);
}

std::unique_ptr<QFileDialog> MakeFlashFileDialog(QWidget* owner, const QString& currentPath) {
    auto dialog = std::make_unique<QFileDialog>(owner);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setOption(QFileDialog::HideNameFilterDetails);
    const QStringList filters = ToQtNameFilters(kFlashFileFilter);
    dialog->setNameFilters(filters);
    // constFirst() needs a non-empty list, which the four pairs in kFlashFileFilter guarantee.
    dialog->selectNameFilter(filters.constFirst());
    dialog->setDefaultSuffix(DefaultSuffix(kFlashFileDefaultExtension));

    const QString folder = FromUtf8(FolderOfPath(currentPath.toStdString()));
    // A relative folder is resolved against the working folder; an absolute one is kept.
    const QDir start(folder.isEmpty() ? QDir::currentPath() : QDir::current().absoluteFilePath(folder));
    dialog->setDirectory(start.exists() ? start.absolutePath() : QDir::currentPath());
    dialog->selectFile(FromUtf8(kFlashFileInitialName));
    return dialog;
}

std::optional<QString> QtFileChooser::ChooseFlashFile(QWidget* owner, const QString& currentPath) {
    const std::unique_ptr<QFileDialog> dialog = MakeFlashFileDialog(owner, currentPath);
    if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return QFileInfo(dialog->selectedFiles().constFirst()).absoluteFilePath();
}

}  // namespace tamberlow
