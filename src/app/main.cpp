// tamberlow: the desktop dialog that writes flash files into ATmega128 boards.
//
//   tamberlow          finds the first FTDI adapter and shows the dialog
//   tamberlow --demo   the same with a virtual board inside the process (DemoMode.h)
#include <string_view>

#include "app/CTamberlowApp.h"

int main(int argc, char* argv[]) {
    // --demo is the only argument the program knows; without it no argument is looked at,
    // and none is handed to the window system.
    const bool demoMode = argc > 1 && std::string_view(argv[1]) == "--demo";
    int windowSystemArgc = 1;
    tamberlow::CTamberlowApp app(windowSystemArgc, argv, demoMode);
    app.InitInstance();
    return app.ExitStatus();
}
