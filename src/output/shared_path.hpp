// The shared printer: a network path written like a file, one open-write-close per part.
#pragma once

#include <cstddef>
#include <string>

namespace rawspool {

// "\\" + pc + "\" + printer.
std::string sharedPrinterPath(const std::string& pc, const std::string& printer);

// Opens `path` for writing (created if missing, emptied if present), writes all the bytes and
// closes it, also after a failed write. Blocks: run it off the loop. Returns an empty
// text on success, else one line naming the kind of failure, the operation, the path in single
// quotes, and the system's message and code. (Platform code.)
std::string writeWholeFile(const std::string& path, const unsigned char* bytes, std::size_t size);

// The text of a file failure, shared by both platforms' writers.
std::string fileErrorText(const char* operation, const std::string& path, const std::string& message,
                          long code);

} // namespace rawspool
