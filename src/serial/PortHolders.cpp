/*
 * Turns the holders into one line of text, in the order given, leaving out the brackets when a
 * holder's command line is empty.
 */
#include "serial/PortHolders.h"

namespace tamberlow {

std::string DescribePortHolders(const std::vector<PortHolder>& holders) {
    std::string text;
    for (const PortHolder& holder : holders) {
        if (!text.empty()) {
            text += ", ";
        }
        text += "process " + std::to_string(holder.pid);
        if (!holder.commandLine.empty()) {
            text += " (" + holder.commandLine + ")";
        }
    }
    return text;
}

}  // namespace tamberlow
