#include "os/Process.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace tamberlow::os {
namespace {

void (*g_pOnInterrupt)() = nullptr;

extern "C" void HandleInterrupt(int /*signal*/) {
    if (g_pOnInterrupt != nullptr) {
        g_pOnInterrupt();
    }
}

}  // namespace

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void PrepareTerminal() {}

bool IsTerminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) == 1;
}

int TerminalColumns(std::FILE* stream) {
    winsize size{};
    return ::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

void InstallInterruptHandler(void (*onInterrupt)()) {
    g_pOnInterrupt = onInterrupt;
    struct sigaction action {};
    action.sa_handler = HandleInterrupt;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking call returns with EINTR so the download notices at once.
    // SA_RESETHAND: a second Ctrl-C is not caught, for a user who wants out now.
    action.sa_flags = SA_RESETHAND;
    ::sigaction(SIGINT, &action, nullptr);
    // A service manager's stop, or `kill`, ends the run as Ctrl-C does.
    ::sigaction(SIGTERM, &action, nullptr);
}

void RemoveInterruptHandler() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    g_pOnInterrupt = nullptr;
}

std::string_view PortErrorHint(int code) {
    switch (code) {
        case EACCES:
        case EPERM:
            return " (you may not use the port: the tamberlow package's udev rule gives the "
                   "user at the desktop access to FTDI adapters, once plugged in again after "
                   "installing it; or add yourself to the `dialout` group with "
                   "`sudo usermod -aG dialout $USER`, then log in again)";
        case EBUSY:
        case EWOULDBLOCK:
            return " (another program holds the port: close it and try again)";
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return " (no such device: is the adapter plugged in? `tamberlow-cli detect` lists "
                   "the adapters)";
        default:
            return "";
    }
}

}  // namespace tamberlow::os
