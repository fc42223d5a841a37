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

QString FormatPortNumber(std::uint32_t number) {
    return QString::number(number);
}

std::optional<std::uint32_t> ReadPortField(const QString& fieldText) {
    // Characters beyond ASCII are neither white space nor digits, so UTF-8 serves.
    const QByteArray text = fieldText.left(kPortFieldReadLimit).toUtf8();
    return ScanPortNumber(
        std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
}

}  // namespace tamberlow
