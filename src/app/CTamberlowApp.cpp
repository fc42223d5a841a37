/*
 * Runs the main dialog to its end inside InitInstance(), with either the demo's adapter library or
 * the system's behind it. The dialog reaches that library through a bare pointer in
 * DialogServices, while InitInstance() keeps ownership. A failed demo start is the one path that
 * sets a non-zero exit status, and it returns before the dialog is built.
 */
#include "app/CTamberlowApp.h"

#include <cstdio>
#include <memory>

#include "app/DemoMode.h"
#include "serial/AdapterLibrary.h"
#include "ui/ProgramIcon.h"
#include "ui/QtDialogWindow.h"
#include "ui/QtTranslations.h"

namespace tamberlow {

CTamberlowApp::CTamberlowApp(int& argc, char** argv, bool demoMode)
    : QApplication(argc, argv), m_bDemoMode(demoMode) {
    setWindowIcon(ProgramIcon());
    setDesktopFileName(QStringLiteral("tamberlow"));
    LoadQtTranslations(*this);
}

bool CTamberlowApp::InitInstance() {
    // Both owners are declared ahead of the dialog, so they are destroyed after it and the adapter
    // pointer stays valid for its whole life. Declared inside the branches below, they would leave
    // that pointer dangling.
    std::unique_ptr<DemoMode> demo;
    std::unique_ptr<AdapterLibrary> adapters;
    DialogServices services;
    if (m_bDemoMode) {
        demo = std::make_unique<DemoMode>();
        QString error;
        if (!demo->Start(&error)) {
            std::fprintf(stderr, "tamberlow: demo mode: %s\n", qUtf8Printable(error));
            m_nExitStatus = 1;
            return false;
        }
        services.adapters = &demo->Adapters();
        std::fprintf(stderr, "tamberlow: demo mode: a virtual board on %s as COM%d; sample image %s\n",
                     qUtf8Printable(demo->PortPath()), static_cast<int>(kDemoComPort),
                     qUtf8Printable(demo->SampleFile()));
    } else {
        adapters = MakeSystemAdapterLibrary();
        services.adapters = adapters.get();
    }

    QtDialogWindow dialog(services);
    if (demo) {
        // A file to try straight away; "..." chooses another as usual.
        dialog.SetText(kIdPathField, demo->SampleFile().toStdString());
    }
    dialog.exec();  // the result does not matter: every way out ends the program
    return false;
}

}  // namespace tamberlow
