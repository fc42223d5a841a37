// AboutEntry: where the dialog offers its About box.
//
// On Windows the entry goes to the bottom of the window's system menu, after a separator,
// with command 0x10 (kAboutCommand). Other platforms give a program no system menu to
// extend, so the entry is offered by the dialog's context menu (right click) instead.
// One implementation per OS (AboutEntry_win32.cpp, AboutEntry_posix.cpp), chosen by CMake.
#pragma once

#include <functional>

#include <QString>

class QWidget;

namespace tamberlow {

inline constexpr unsigned kAboutCommand = 0x10;
inline constexpr char kAboutEntryText[] = "Tamberlow 정보(&A)...";

// Offers `text` on `dialog`; choosing it runs `open`. An empty text adds nothing.
void AddAboutEntry(QWidget& dialog, const QString& text, std::function<void()> open);

}  // namespace tamberlow
