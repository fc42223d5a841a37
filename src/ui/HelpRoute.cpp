/*
 * Derives the help file's path and topic number from the program's path and the dialog's template
 * number.
 */
#include "ui/HelpRoute.h"

namespace tamberlow {

HelpRequest HelpRequestFor(std::string_view programPath, int templateId) {
    const std::size_t nameStart = programPath.find_last_of("/\\") + 1;  // npos + 1 == 0
    const std::size_t dot = programPath.rfind('.');
    // Only a dot past the name's first character starts an extension: "/opt/v1.2/tool" gives
    // "/opt/v1.2/tool.HLP".
    const std::string_view stem =
        dot != std::string_view::npos && dot > nameStart ? programPath.substr(0, dot) : programPath;
    return HelpRequest{std::string(stem) + ".HLP",
                       kHelpContextBase + static_cast<std::uint32_t>(templateId)};
}

}  // namespace tamberlow
