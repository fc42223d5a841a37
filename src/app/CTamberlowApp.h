// CTamberlowApp: the program `tamberlow`. Starts the window system, runs the main dialog
// modally and ends when the dialog closes. Nothing is stored between runs.
//
// Demo mode (`tamberlow --demo`) runs a virtual board inside the process and presents it
// as the first adapter (DemoMode.h), so the dialog can be tried without hardware.
#pragma once

#include <QApplication>

namespace tamberlow {

class CTamberlowApp : public QApplication {
    Q_OBJECT

public:
    // `argc` and `argv` are what the window system gets (the program passes only its name,
    // so no argument reaches Qt); `demoMode` chooses the virtual board over real adapters.
    CTamberlowApp(int& argc, char** argv, bool demoMode);

    // Runs the main dialog modally. Returns false, as there is no further message loop;
    // false too, after a message on stderr, when demo mode cannot start its board.
    bool InitInstance();

    // The exit status after InitInstance(): 0, or 1 when demo mode could not start.
    int ExitStatus() const { return m_nExitStatus; }

private:
    bool m_bDemoMode;
    int m_nExitStatus = 0;
};

}  // namespace tamberlow
