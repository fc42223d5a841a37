// HelpRoute: the F1 key.
//
// F1, with neither Shift, Ctrl nor Alt, in the main dialog or the About box asks the help
// engine for a help file that lies beside the executable and bears its name with the
// extension ".HLP", at the topic kHelpContextBase plus the number of the dialog that has the
// focus (kMainDialogTemplate or kAboutDialogTemplate). No help file is part of the program.
// When the help engine cannot be started, or the platform has none (no HelpEngine), the
// user sees DialogMessage::HelpFailed (messages/Messages.h) in a plain box.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tamberlow {

inline constexpr std::uint32_t kHelpContextBase = 0x20000;

struct HelpRequest {
    std::string file;     // <folder of the executable>/<base name>.HLP
    std::uint32_t topic;  // kHelpContextBase + dialog template number
};

// What F1 asks for in the dialog built from template `templateId`, for the program at
// `programPath` ('/' or '\' separates folders; the last extension, if any, is replaced).
HelpRequest HelpRequestFor(std::string_view programPath, int templateId);

class HelpEngine {
public:
    virtual ~HelpEngine() = default;
    // Starts the help engine on `request`; false when it could not be started.
    virtual bool ShowHelp(const HelpRequest& request) = 0;
};

}  // namespace tamberlow
