// What the station's Win32 windows share: the window procedure that hands a window's
// messages to the object that made it, and the look of the station's screens.
#pragma once

#include <windows.h>

namespace tamberlow {

// The window procedure of a class whose object is CreateWindowExW's last argument: the
// object is kept in the window's user data from WM_NCCREATE on, its m_hWnd set then, and
// each message given to its OnMessage(). `Window` makes this function its friend.
template <class Window>
LRESULT CALLBACK ObjectWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* self =
            static_cast<Window*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        self->m_hWnd = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    return self->OnMessage(message, wParam, lParam);
}

// The station's screens: a dark ground, so that the tiles' colours stand out, light text, and
// notes in amber; Windows 10 and 11's Korean face (Hangul in whatever face stands in for it).
namespace station_look {
inline constexpr wchar_t kTextFace[] = L"Malgun Gothic";
inline constexpr COLORREF kBackground = RGB(0x11, 0x18, 0x27);
inline constexpr COLORREF kText = RGB(0xf9, 0xfa, 0xfb);
inline constexpr COLORREF kNoteText = RGB(0xfb, 0xbf, 0x24);
}  // namespace station_look

}  // namespace tamberlow
