/*
 * Adds the entry to the window's native system menu and catches its command with an
 * application-wide event filter. Each dialog gets its own filter, which lives until that dialog is
 * destroyed.
 */
#include <windows.h>

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QWidget>

#include "ui/AboutEntry.h"

namespace tamberlow {
namespace {

// Runs the About box when the dialog's system menu sends the About command.
class AboutCommandFilter final : public QAbstractNativeEventFilter {
public:
    AboutCommandFilter(HWND window, std::function<void()> open)
        : m_window(window), m_open(std::move(open)) {}

    // The filter sees messages for every window of the application, so it must match the window as
    // well as the command. Returning true ends handling of the message; false passes it on.
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override {
        if (eventType != "windows_generic_MSG") {
            return false;
        }
        const MSG* msg = static_cast<const MSG*>(message);
        // Windows uses the low four bits of the command itself, so they are masked off: 0x13 still
        // matches 0x10.
        if (msg->hwnd != m_window || msg->message != WM_SYSCOMMAND ||
            (msg->wParam & 0xFFF0) != kAboutCommand) {
            return false;  // every other system command keeps its usual meaning
        }
        m_open();
        *result = 0;
        return true;
    }

private:
    HWND m_window;
    std::function<void()> m_open;
};

}  // namespace

void AddAboutEntry(QWidget& dialog, const QString& text, std::function<void()> open) {
    // winId creates the native window if there is none yet, which the menu call needs.
    const HWND window = reinterpret_cast<HWND>(dialog.winId());
    // FALSE asks for this window's own copy of the menu, which may be changed.
    const HMENU menu = GetSystemMenu(window, FALSE);
    if (menu == nullptr || text.isEmpty()) {
        return;
    }
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, kAboutCommand, reinterpret_cast<LPCWSTR>(text.utf16()));

    auto* filter = new AboutCommandFilter(window, std::move(open));
    QCoreApplication::instance()->installNativeEventFilter(filter);
    // The application does not own its filters, so the filter is removed and then deleted here; in
    // the other order Qt would briefly hold a dangling pointer.
    QObject::connect(&dialog, &QObject::destroyed, [filter] {
        QCoreApplication::instance()->removeNativeEventFilter(filter);
        delete filter;
    });
}

}  // namespace tamberlow
