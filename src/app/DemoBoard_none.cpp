/*
 * Refuses every launch with a reason, so DemoMode::Start() returns before asking for a sample
 * file.
 */
#include "app/DemoMode.h"

namespace tamberlow {

std::unique_ptr<DemoBoard> LaunchDemoBoard(QString* error) {
    *error = QStringLiteral("the virtual board needs pseudo-terminals, which this system lacks");
    return nullptr;
}

QString DemoSampleFile() {
    return {};
}

}  // namespace tamberlow
