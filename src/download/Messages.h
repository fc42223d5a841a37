// The system's texts for the end of a download, shared by the dialog and the command line.
// Every end shows exactly one of these; the dialog shows it in a plain box.
#pragma once

#include <string_view>

#include "download/Download.h"

namespace tamberlow {

// The user's message for an end, exactly as the program shows it.
std::string_view OutcomeMessage(DownloadEnd end);

// A stable English name for logs and machine-readable output ("written", "no_reply", ...).
std::string_view OutcomeName(DownloadEnd end);

// A stable English name for a loaded image's verdict ("ok", "too_large", "empty", "damaged").
std::string_view VerdictName(ImageVerdict verdict);

}  // namespace tamberlow
