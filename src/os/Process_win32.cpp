#include <io.h>
#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "download/FilePath.h"
#include "os/Process.h"

namespace tamberlow::os {
namespace {

UINT g_nPreviousOutputCodePage = 0;

void RestoreOutputCodePage() {
    SetConsoleOutputCP(g_nPreviousOutputCodePage);
}

std::atomic<void (*)()> g_pOnInterrupt{nullptr};
std::atomic<bool> g_interruptedOnce{false};

// Runs on a thread of its own that the console starts for the event.
BOOL WINAPI HandleConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    if (g_interruptedOnce.exchange(true)) {
        return FALSE;  // the second Ctrl-C: the default handler ends the program
    }
    if (void (*onInterrupt)() = g_pOnInterrupt.load(); onInterrupt != nullptr) {
        onInterrupt();
    }
    return TRUE;
}

}  // namespace

void PrepareTerminal() {
    // The console's code page outlives the program (the shell that started it keeps it), so
    // the previous one is put back at exit. Without a console there is none to switch.
    const UINT current = GetConsoleOutputCP();
    if (current != 0 && current != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
        g_nPreviousOutputCodePage = current;
        std::atexit(RestoreOutputCodePage);
    }
}

bool IsTerminal(std::FILE* stream) {
    return _isatty(_fileno(stream)) != 0;
}

int TerminalColumns(std::FILE* stream) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    const HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (!GetConsoleScreenBufferInfo(console, &info)) {
        return 0;
    }
    return info.srWindow.Right - info.srWindow.Left + 1;
}

void InstallInterruptHandler(void (*onInterrupt)()) {
    g_pOnInterrupt.store(onInterrupt);
    g_interruptedOnce.store(false);
    SetConsoleCtrlHandler(HandleConsoleEvent, TRUE);
}

void RemoveInterruptHandler() {
    SetConsoleCtrlHandler(HandleConsoleEvent, FALSE);
    g_pOnInterrupt.store(nullptr);
}

std::vector<std::string> CommandLineArguments(int /*argc*/, char** /*argv*/) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int k = 0; wide != nullptr && k < count; ++k) {
        arguments.push_back(Utf8FromPath(std::filesystem::path(wide[k])));
    }
    LocalFree(wide);
    return arguments;
}

std::string ExecutableDirectory() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length == MAX_PATH) {
        return {};
    }
    const std::u8string directory =
        std::filesystem::path(std::wstring(path, length)).parent_path().u8string();
    return std::string(directory.begin(), directory.end());
}

std::string_view PortErrorHint(int code) {
    switch (code) {
        case ERROR_ACCESS_DENIED:  // what opening a COM port that another program holds gives
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            return " (another program holds the port: close it and try again)";
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DEV_NOT_EXIST:
            return " (no such device: is the adapter plugged in? `tamberlow-cli detect` lists "
                   "the adapters)";
        default:
            return "";
    }
}

}  // namespace tamberlow::os
