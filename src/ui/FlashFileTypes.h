// FlashFileTypes: what the file-open dialog for flash update files offers (button "...").
//
// Four file types, written in the classic "name|patterns|" form as kFlashFileFilter: hex
// and rom files together, hex only, rom only, all files. The name field starts as
// kFlashFileInitialName; only an existing file can be confirmed (kFlashFileDialogFlags:
// file must exist, no read-only box); a name typed without extension gets the first of
// kFlashFileDefaultExtension.
#pragma once

#include <cstdint>
#include <string_view>

namespace tamberlow {

inline constexpr std::string_view kFlashFileFilter =
    "Flash Update File(*.hex;*.rom)|*.hex;*.rom|Flash Update File(*.hex)|*.hex|"
    "Flash Update File(*.rom)|*.rom|모든파일(*.*)|*.*|";
inline constexpr std::string_view kFlashFileDefaultExtension = "hex;rom";
inline constexpr std::string_view kFlashFileInitialName = "*.hex;*.rom";
inline constexpr std::uint32_t kFlashFileDialogFlags = 0x1004;  // must exist | hide read-only

// The folder part of a path typed or chosen in edit 1009 ("" when it names none):
// everything before the last '/' or '\'.
inline std::string_view FolderOfPath(std::string_view path) {
    const std::size_t slash = path.find_last_of("/\\");
    if (slash == std::string_view::npos) {
        return {};
    }
    return path.substr(0, slash == 0 ? 1 : slash);  // "/x.hex" lies in "/"
}

}  // namespace tamberlow
