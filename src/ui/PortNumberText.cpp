#include "ui/PortNumberText.h"

namespace tamberlow {
namespace {

// The C locale's white space; std::isspace would depend on the process locale.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The first `characters` characters of UTF-8 text.
std::string_view FirstCharacters(std::string_view text, int characters) {
    std::size_t end = 0;
    int count = 0;
    while (end < text.size()) {
        // Each character starts with a byte that is not a continuation byte (10xxxxxx).
        if ((static_cast<unsigned char>(text[end]) & 0xC0u) != 0x80u && count++ == characters) {
            break;
        }
        ++end;
    }
    return text.substr(0, end);
}

}  // namespace

std::optional<std::uint32_t> ScanPortNumber(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size() || !IsDigit(text[i])) {
        return std::nullopt;
    }
    std::uint32_t value = 0;  // unsigned arithmetic wraps modulo 2^32
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        value = value * 10u + static_cast<std::uint32_t>(text[i] - '0');
    }
    return negative ? 0u - value : value;
}

std::string FormatPortNumber(std::uint32_t number) {
    return std::to_string(number);
}

std::optional<std::uint32_t> ReadPortField(std::string_view fieldText) {
    // Characters beyond ASCII are neither white space nor digits, so UTF-8 serves.
    return ScanPortNumber(FirstCharacters(fieldText, kPortFieldReadLimit));
}

}  // namespace tamberlow
