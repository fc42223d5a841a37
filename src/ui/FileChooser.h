// FileChooser: picking the flash update file (button "...") in the Qt window.
//
// The file-open dialog offers the four file types of FlashFileTypes.h, starts in the folder
// of the path already in edit 1009 (the working folder when it names none that exists) with
// kFlashFileInitialName in its name field and the first type chosen. Only an existing file
// can be confirmed; a name typed without extension gets ".hex".
// The window reaches the file-open dialog only through FileChooser, so tests can answer it.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <QString>
#include <QStringList>

class QFileDialog;
class QWidget;

namespace tamberlow {

class FileChooser {
public:
    virtual ~FileChooser() = default;
    // Runs the file-open dialog owned by `owner`, starting from `currentPath` (edit 1009's
    // text); the chosen file's full path, or nothing when the user cancelled.
    virtual std::optional<QString> ChooseFlashFile(QWidget* owner, const QString& currentPath) = 0;
};

// A classic filter list ("name|pattern;pattern|...|") as Qt's name filters
// ("name (pattern pattern)"). The name is kept as it stands; Qt reads the patterns from the
// last parentheses, and the file dialog hides that part (HideNameFilterDetails).
QStringList ToQtNameFilters(std::string_view classicFilter);

// The suffix a typed name without extension gets: the first entry of a classic default
// extension list ("hex;rom" gives "hex").
QString DefaultSuffix(std::string_view classicDefaultExtension);

// The file-open dialog for flash update files, set up but not shown.
std::unique_ptr<QFileDialog> MakeFlashFileDialog(QWidget* owner, const QString& currentPath);

class QtFileChooser final : public FileChooser {
public:
    std::optional<QString> ChooseFlashFile(QWidget* owner, const QString& currentPath) override;
};

}  // namespace tamberlow
