/*
 * Converts text between UTF-8 and UTF-16, and reads a window's text and the program's own path
 * from Windows. The conversions call the system twice, first for the length and then to fill a
 * string of that size.
 */
#include "ui/Win32Text.h"

namespace tamberlow {

std::wstring Wide(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    // The explicit size keeps a terminator out of the count. Empty text has already returned,
    // because a size of 0 makes this call fail.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

std::string Utf8(std::wstring_view wide) {
    if (wide.empty()) {
        return {};
    }
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(),
                        length, nullptr, nullptr);
    return text;
}

std::wstring WindowText(HWND window) {
    // One more for the terminator, which the resize below drops.
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(),
                                                         static_cast<int>(text.size()))));
    return text;
}

std::wstring ModulePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        // A cut path fills the whole buffer, so only a smaller count is complete; otherwise the
        // buffer doubles, 260 to 520.
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::wstring ApplicationName() {
    const std::wstring path = ModulePath();
    // With no separator, npos + 1 wraps to 0, the start of the path.
    const std::size_t start = path.find_last_of(L"\\/") + 1;
    const std::size_t dot = path.rfind(L'.');
    return path.substr(start, dot != std::wstring::npos && dot > start ? dot - start
                                                                        : std::wstring::npos);
}

}  // namespace tamberlow
