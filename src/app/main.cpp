// tamberlow: the desktop dialog that writes flash files into ATmega128 boards.
//
//   tamberlow            finds the first FTDI adapter and shows the dialog
//   tamberlow --demo     the same with a virtual board inside the process (DemoMode.h)
//   tamberlow --version  prints "tamberlow" and the version, and ends
#include <cstdio>
#include <string_view>

#include "Version.h"
#include "app/CTamberlowApp.h"

int main(int argc, char* argv[]) {
    // --demo and --version, as the first argument, are all the program knows; otherwise no
    // argument is looked at, and none is handed to the window system. --version needs no
    // window system, so it answers before one starts.
    const std::string_view first = argc > 1 ? argv[1] : "";
    if (first == "--version") {
        std::printf("tamberlow %s\n", TAMBERLOW_VERSION);
        return 0;
    }
    int windowSystemArgc = 1;
    tamberlow::CTamberlowApp app(windowSystemArgc, argv, first == "--demo");
    app.InitInstance();
    return app.ExitStatus();
}
