/*
 * Gathers five square PNG renderings into one QIcon, which picks by the requested size.
 */
#include "ui/ProgramIcon.h"

namespace tamberlow {

QIcon ProgramIcon() {
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 256}) {
        icon.addFile(QStringLiteral(":/tamberlow/icon-%1.png").arg(size), QSize(size, size));
    }
    return icon;
}

}  // namespace tamberlow
