// Platform half of the console (console_window_posix.cpp, console_window_windows.cpp): a
// console window on Windows takes text as UTF-16, so the console's UTF-8 lines are handed to
// it as such; a file, a pipe or a POSIX terminal takes the UTF-8 bytes as they are.
#pragma once

#include <cstdio>
#include <string_view>

namespace rawspool {

// Whether `stream` (stdout or stderr) is a console window that wants writeConsoleWindow.
bool isConsoleWindow(std::FILE* stream);

// Writes UTF-8 text to the console window behind `stream`; a line end is written as CR LF.
void writeConsoleWindow(std::FILE* stream, std::string_view text);

} // namespace rawspool
