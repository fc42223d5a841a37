/*
 * Cuts a NUL-separated kernel datagram into a Uevent in one pass, and tells from the result
 * whether a tty came or went.
 */
#include "serial/Uevent.h"

namespace tamberlow {

std::optional<Uevent> ParseUevent(std::string_view message) {
    const std::size_t headerEnd = message.find('\0');
    const std::string_view header = message.substr(0, headerEnd);
    const std::size_t at = header.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == header.size()) {
        return std::nullopt;
    }
    Uevent event;
    event.action = std::string(header.substr(0, at));
    event.devpath = std::string(header.substr(at + 1));
    // Without a NUL the whole message is the header: pos starts at the end, the loop is skipped,
    // and subsystem and devname stay empty.
    std::size_t pos = headerEnd == std::string_view::npos ? message.size() : headerEnd + 1;
    while (pos < message.size()) {
        std::size_t end = message.find('\0', pos);
        if (end == std::string_view::npos) {
            end = message.size();
        }
        const std::string_view field = message.substr(pos, end - pos);
        const std::size_t equals = field.find('=');
        if (equals != std::string_view::npos) {
            const std::string_view key = field.substr(0, equals);
            // Only the first '=' separates, so a value may itself contain one.
            const std::string value(field.substr(equals + 1));
            if (key == "SUBSYSTEM") {
                event.subsystem = value;
            } else if (key == "DEVNAME") {
                event.devname = value;
            } else if (key == "ACTION") {
                // The field replaces the action taken from the header.
                event.action = value;
            }
        }
        // When the last field has no NUL this lands past the end, which stops the loop after that
        // field was read.
        pos = end + 1;
    }
    return event;
}

bool ConcernsSerialPorts(const Uevent& event) {
    return event.subsystem == "tty" && (event.action == "add" || event.action == "remove");
}

}  // namespace tamberlow
