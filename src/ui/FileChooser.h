// FileChooser: picking the flash update file (button "...").
//
// The file-open dialog offers four file types, written in the classic "name|patterns|" form
// as kFlashFileFilter: hex and rom files together, hex only, rom only, all files. Only an
// existing file can be confirmed; a name typed without extension gets ".hex".
// The dialog reaches the file-open dialog only through FileChooser, so tests can answer it.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <QString>
#include <QStringList>

class QFileDialog;
class QWidget;

namespace tamberlow {

inline constexpr std::string_view kFlashFileFilter =
    "Flash Update File(*.hex;*.rom)|*.hex;*.rom|Flash Update File(*.hex)|*.hex|"
    "Flash Update File(*.rom)|*.rom|모든파일(*.*)|*.*|";
inline constexpr std::string_view kFlashFileDefaultExtension = "hex;rom";

class FileChooser {
public:
    virtual ~FileChooser() = default;
    // Runs the file-open dialog owned by `owner`; the chosen file's full path, or nothing
    // when the user cancelled.
    virtual std::optional<QString> ChooseFlashFile(QWidget* owner) = 0;
};

// A classic filter list ("name|pattern;pattern|...|") as Qt's name filters
// ("name (pattern pattern)"). The name is kept as it stands; Qt reads the patterns from the
// last parentheses, and the file dialog hides that part (HideNameFilterDetails).
QStringList ToQtNameFilters(std::string_view classicFilter);

// The suffix a typed name without extension gets: the first entry of a classic default
// extension list ("hex;rom" gives "hex").
QString DefaultSuffix(std::string_view classicDefaultExtension);

// The file-open dialog for flash update files, set up but not shown.
std::unique_ptr<QFileDialog> MakeFlashFileDialog(QWidget* owner);

class QtFileChooser final : public FileChooser {
public:
    std::optional<QString> ChooseFlashFile(QWidget* owner) override;
};

}  // namespace tamberlow
