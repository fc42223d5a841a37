// PortNumberText: the port field's text and the number behind it.
//
// The port field (edit 1008) shows the unsigned 32-bit port number in decimal, as "%u"
// prints it, and is read back as the C directive "%u" reads text, written out here so that
// every platform reads the field the same way:
//   - only the first kPortFieldReadLimit characters of the field are looked at;
//   - white space (blank, \t, \n, \v, \f, \r) is skipped first;
//   - an optional + or - follows, then at least one decimal digit;
//   - whatever follows the digits is ignored ("3abc" reads as 3);
//   - the digits are taken modulo 2^32, and a minus sign negates modulo 2^32
//     ("-1" reads as 4294967295).
// No digit (an empty field, letters, a lone sign) means no number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlow {

inline constexpr int kPortFieldReadLimit = 63;  // characters

// The number in `text` read as above, or nothing when no number can be read.
std::optional<std::uint32_t> ScanPortNumber(std::string_view text);

// The field's text for a number: "%u" (4294967295 for 0xFFFFFFFF).
std::string FormatPortNumber(std::uint32_t number);

// The field's text (UTF-8), cut to kPortFieldReadLimit characters, read as above.
std::optional<std::uint32_t> ReadPortField(std::string_view fieldText);

}  // namespace tamberlow
