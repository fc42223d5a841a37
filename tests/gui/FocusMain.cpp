// Runs the GUI tests that need a real X display (run-on-xvfb.sh provides one).
#include <QApplication>
#include <QTest>

#include "FocusTest.h"
#include "ui/QtTranslations.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // As the program does: Qt's own texts in Korean.
    if (!tamberlow::LoadQtTranslations(app)) {
        qWarning("Qt's Korean translations are not installed (qt6-translations-l10n)");
    }
    tamberlow::FocusTest test;
    return QTest::qExec(&test, argc, argv) == 0 ? 0 : 1;
}
