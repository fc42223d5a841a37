#include "messages/TextColumns.h"

namespace tamberlow {
namespace {

// The next code point of UTF-8 `text` at `pos`, moving `pos` past it; a byte that does not
// start a valid sequence counts as one narrow character.
char32_t NextCodePoint(std::string_view text, std::size_t& pos) {
    const auto lead = static_cast<unsigned char>(text[pos++]);
    const int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    char32_t c = more == 0 ? lead : lead & (0x3F >> more);
    for (int i = 0; i < more && pos < text.size(); ++i) {
        const auto next = static_cast<unsigned char>(text[pos]);
        if ((next & 0xC0) != 0x80) {
            break;
        }
        c = c << 6 | (next & 0x3F);
        ++pos;
    }
    return c;
}

bool IsWide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        width += IsWide(NextCodePoint(text, pos)) ? 2 : 1;
    }
    return width;
}

std::string PadToWidth(const std::string& text, std::size_t columns) {
    const std::size_t width = DisplayWidth(text);
    return width >= columns ? text : text + std::string(columns - width, ' ');
}

std::string CutToWidth(const std::string& text, std::size_t columns) {
    std::size_t width = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        const std::size_t w = IsWide(NextCodePoint(text, next)) ? 2 : 1;
        if (width + w > columns) {
            return text.substr(0, pos);
        }
        width += w;
        pos = next;
    }
    return text;
}

}  // namespace tamberlow
