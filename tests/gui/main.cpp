// Runs every GUI test class in one QApplication; the exit status counts the failures.
#include <QApplication>
#include <QTest>

#include "DialogTest.h"
#include "ui/QtTranslations.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // As the program does: Qt's own texts in Korean.
    if (!tamberlow::LoadQtTranslations(app)) {
        qWarning("Qt's Korean translations are not installed (qt6-translations-l10n)");
    }
    int failures = 0;
    {
        tamberlow::DialogTest test;
        failures += QTest::qExec(&test, argc, argv);
    }
    return failures == 0 ? 0 : 1;
}
