// TextColumns: how many columns of a terminal a UTF-8 text takes, and texts padded or cut to a
// number of columns, so that every table drawn in a terminal (the station's, the records
// report's) stays aligned whatever language its texts are in.
//
// Hangul, the other East Asian wide characters and emoji take two columns; combining marks
// (Hangul written as its letters included) and zero-width characters none; every other
// character, and every byte that begins no valid UTF-8 sequence, one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamberlow {

// The number of terminal columns that `text` takes.
std::size_t DisplayWidth(std::string_view text);

// `text` followed by spaces up to `columns` columns; `text` alone when it is that wide or
// wider.
std::string PadToWidth(const std::string& text, std::size_t columns);

// `text` cut to at most `columns` columns, never inside a character.
std::string CutToWidth(const std::string& text, std::size_t columns);

}  // namespace tamberlow
