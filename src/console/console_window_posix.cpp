// A POSIX terminal takes the UTF-8 bytes through standard output like a file or a pipe.
#include "console/console_window.hpp"

namespace rawspool {

bool isConsoleWindow(std::FILE*) { return false; }

void writeConsoleWindow(std::FILE*, std::string_view) {}

} // namespace rawspool
