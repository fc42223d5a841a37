// Win32Text: our UTF-8 texts at the wide-character API, and the running program's names.
//
// Texts are UTF-8 in our code and UTF-16 at every window, so that Korean texts and file
// names show on a Windows of any language.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace tamberlow {

std::wstring Wide(std::string_view text);
std::string Utf8(std::wstring_view wide);

// A window's text (WM_GETTEXT), whole.
std::wstring WindowText(HWND window);

// The running executable's full path.
std::wstring ModulePath();

// The executable's file name without folder and extension: the caption of every box.
std::wstring ApplicationName();

}  // namespace tamberlow
