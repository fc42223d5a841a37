// Process: what a program needs of its process from the operating system, and nothing else:
// its arguments, the terminal test for the progress display, Ctrl-C during a download, and
// the program's own location (to find the sample image). tamberlow-cli and both station
// windows use it. One implementation file per OS, chosen by CMake
// (Process_posix.cpp with Process_linux.cpp, or Process_win32.cpp).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::os {

// Makes the terminal show the program's UTF-8 texts (Korean) as such: a Windows console is
// switched to UTF-8 until the program ends; elsewhere there is nothing to do.
void PrepareTerminal();

// True when `stream` is a terminal (a person is watching), false for a pipe or a file.
bool IsTerminal(std::FILE* stream);

// The width of the terminal behind `stream` in columns; 0 when it is not a terminal or
// does not tell.
int TerminalColumns(std::FILE* stream);

// Calls `onInterrupt` when the user presses Ctrl-C (SIGINT; on POSIX also at SIGTERM), once:
// a second Ctrl-C ends the program at once. `onInterrupt` runs in a signal handler, so it may only
// do what is async-signal-safe (store to a lock-free atomic, SerialPort::Interrupt()).
void InstallInterruptHandler(void (*onInterrupt)());

// Puts back the default Ctrl-C behaviour (end the program).
void RemoveInterruptHandler();

// A hint for the OS error code that a failed port open left (errno on POSIX, a Win32 error
// code on Windows), with a leading space; empty when no hint helps.
std::string_view PortErrorHint(int code);

// The program's arguments as UTF-8, the program's name first. POSIX: `argv` as it is; Windows:
// the UTF-16 command line (CommandLineToArgvW) converted exactly, never through the ANSI
// code page, so that a path named in any language reaches the program whole.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// The directory that holds the running executable, or an empty string when it is unknown.
std::string ExecutableDirectory();

}  // namespace tamberlow::os
