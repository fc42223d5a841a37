// BoxKind: which of the two message boxes a message is shown in.
//
// Every message of the dialog is a modal box with one OK button (MessageBoxes.h). The plain
// box carries the exclamation-mark icon, the error box the error icon. Only the adapter
// detection's failures use the error box; everything else, the detection's confirmation
// included, is plain.
#pragma once

#include "serial/AdapterDetection.h"

namespace tamberlow {

enum class BoxKind { Plain, Error };

constexpr BoxKind BoxKindFor(DetectionMessage message) {
    return message == DetectionMessage::Confirmed ? BoxKind::Plain : BoxKind::Error;
}

}  // namespace tamberlow
