// FilePath: a file's path as the program carries it, and as the operating system takes it.
//
// The program holds a path as UTF-8 text: so it comes from the command line (on Windows the
// UTF-16 command line, converted exactly: os/Process.h), from a job or slot names file and
// from a file chooser, and so it is shown in messages and kept in records. At the file call
// it becomes the OS's own form: on POSIX the same bytes; on Windows UTF-16, converted from
// UTF-8 here and never through the ANSI code page, so that a Korean user name, folder or file
// name reaches the file whole whatever the system's code page is.
//
// Joins, parents, renames, removals and existence checks take a std::filesystem::path made
// by PathFromUtf8, and give their result back through Utf8FromPath. Never
// std::filesystem::path(std::string) nor path.string(): on Windows those convert through the
// C library's code page and turn 김민지 into ê¹ë¯¼ì§. One implementation file per OS
// (FilePath_posix.cpp, FilePath_win32.cpp), chosen by CMake.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace tamberlow {

// `text` (UTF-8) as a path the OS's file calls take. Bytes that are not UTF-8 become U+FFFD
// on Windows (no such file is found); POSIX takes them as they are.
std::filesystem::path PathFromUtf8(std::string_view text);

// `path` as UTF-8 text (for messages, records, and PathFromUtf8 again).
std::string Utf8FromPath(const std::filesystem::path& path);

// std::fopen of the file at `path` (UTF-8) with fopen's `mode` ("rb", "wb", ...); on Windows
// through its UTF-16 form. Null with errno set when it cannot be opened.
std::FILE* OpenFile(const std::string& path, const char* mode);

}  // namespace tamberlow
