// Runs every GUI test class in one QApplication; the exit status counts the failures.
#include <QApplication>
#include <QTest>

#include "DialogTest.h"
#include "PortNumberTextTest.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    int failures = 0;
    {
        tamberlow::PortNumberTextTest test;
        failures += QTest::qExec(&test, argc, argv);
    }
    {
        tamberlow::DialogTest test;
        failures += QTest::qExec(&test, argc, argv);
    }
    return failures == 0 ? 0 : 1;
}
