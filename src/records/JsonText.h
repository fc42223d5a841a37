// JsonText: JSON strings as this program writes them, the one home of the escaping rule.
//
// Written strings are UTF-8 and pass through unchanged (Korean messages stay readable);
// quotes, backslashes and control characters are escaped, and bytes that are not valid UTF-8
// (a file name on Linux may hold any bytes) become U+FFFD, so that every line is valid JSON.
// The command line's JSON events (records/Json.h) and the attempt record both write through it.
// Every byte of these lines is kept as it has always been written: escapes as \u00XX (DEL
// and \b, \f too), "/" unescaped, one "\ufffd" for each byte that is not UTF-8. The JSON
// library's writer differs in each of these (and writes numbers in its own form), so it
// writes none of them; reading is the library's (nlohmann/json, see ParseJsonLine).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamberlow::records {

// `text` as a JSON string literal, quotes included.
std::string JsonString(std::string_view text);

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when it is not one
// (overlong forms, surrogates and values past U+10FFFF are not valid).
std::size_t Utf8SequenceLength(std::string_view text);

}  // namespace tamberlow::records
