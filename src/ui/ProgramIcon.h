// ProgramIcon: icon 128, the program's icon, drawn at 16, 24, 32, 48 and 256 pixels
// (res/tamberlow.svg, rendered into the resources under :/tamberlow/).
#pragma once

#include <QIcon>

namespace tamberlow {

QIcon ProgramIcon();

}  // namespace tamberlow
