// Tamberlow.exe: the desktop dialog on Windows. Registers the common controls, finds the
// adapter library (FTD2XX.dll, when installed) and runs the main dialog (template 102)
// modally; the program ends with the dialog. No argument is examined and nothing is stored
// between runs; an open port is left to Windows to release with the process.
#include <windows.h>

#include <commctrl.h>

#include "serial/AdapterLibrary.h"
#include "ui/Win32DialogWindow.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE /*previous*/, PWSTR /*commandLine*/,
                    int /*show*/) {
    INITCOMMONCONTROLSEX controls{8, 0xFF};  // the classic control classes, the bar among them
    InitCommonControlsEx(&controls);

    const std::unique_ptr<tamberlow::AdapterLibrary> adapters =
        tamberlow::MakeSystemAdapterLibrary();
    tamberlow::Win32HelpEngine help;
    tamberlow::Win32DialogWindow dialog(instance, tamberlow::DialogServices{adapters.get(), &help});
    dialog.Run();
    return 0;
}
