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
           (c >= 0xA960 && c <= 0xA97F) || (c >= 0xAC00 && c <= 0xD7A3) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) ||
           // Emoji: pictographs, emoticons, transport and map symbols, and their supplements.
           (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F680 && c <= 0x1F6FF) ||
           (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x1FA70 && c <= 0x1FAFF) ||
           (c >= 0x20000 && c <= 0x3FFFD);
}

// Characters drawn over the one before them, or not at all: combining marks, the vowels and
// final consonants of Hangul written as its letters (NFD, as macOS names files), zero-width
// spaces and joiners, direction marks, variation selectors, the byte order mark.
bool TakesNoColumn(char32_t c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) ||
           (c >= 0x1160 && c <= 0x11FF) || (c >= 0x1AB0 && c <= 0x1AFF) ||
           (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xD7B0 && c <= 0xD7FF) ||
           (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) || c == 0xFEFF ||
           (c >= 0xE0100 && c <= 0xE01EF);
}

std::size_t Columns(char32_t c) {
    return TakesNoColumn(c) ? 0 : IsWide(c) ? 2 : 1;
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        width += Columns(NextCodePoint(text, pos));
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
        const std::size_t w = Columns(NextCodePoint(text, next));
        if (width + w > columns) {
            return text.substr(0, pos);
        }
        width += w;
        pos = next;
    }
    return text;
}

}  // namespace tamberlow
