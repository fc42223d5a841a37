// Messages: the one home of the system's texts.
//
// Every text the user can read as a message of the program is defined here, once, and found
// through the outcome value it belongs to: how a download ended (DownloadEnd), what a
// detection run reports (DetectionMessage), how opening a port went (OpenFailure), and the
// dialog's own two messages (DialogMessage). The dialog and the command line look them up
// here, so the same outcome reads the same in both. Texts are UTF-8, exactly as the program
// shows them. Which box a message goes into is the dialog's business (ui/BoxKind.h).
//
// Beside the texts: stable English names for outcomes and verdicts, for logs and the command
// line's JSON. Scripts depend on them: they never change.
#pragma once

#include <string_view>

#include "download/Download.h"
#include "serial/AdapterDetection.h"
#include "serial/SerialPort.h"

namespace tamberlow {

// The dialog's messages that no lower layer reports.
enum class DialogMessage {
    PortFieldPrompt,  // the port field holds no number (data exchange towards the member)
    HelpFailed,       // F1: the help engine could not be started
};

// The message for the end of a download. Every end has exactly one.
std::string_view OutcomeMessage(DownloadEnd end);

// The message for what a detection run reports.
std::string_view OutcomeMessage(DetectionMessage message);

// The connect operation's message: OpenFailure::None for a port that was opened and set
// up; every failure to open or configure it has the one same message.
std::string_view OutcomeMessage(OpenFailure failure);

std::string_view OutcomeMessage(DialogMessage message);

// A stable name for how a download ended ("written", "no_reply", ...).
std::string_view OutcomeName(DownloadEnd end);

// A stable name for a loaded image's verdict ("ok", "unreadable", "too_large", "empty",
// "damaged").
std::string_view VerdictName(ImageVerdict verdict);

}  // namespace tamberlow
