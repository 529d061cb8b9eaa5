// The shared printer: a network path written like a file, one open-write-close per part.
#pragma once

#include "console/result.hpp"

#include <cstddef>
#include <string>

namespace rawspool {

// "\\" + pc + "\" + printer.
std::string sharedPrinterPath(const std::string& pc, const std::string& printer);

// Opens `path` for writing (created if missing, emptied if present), writes all the bytes and
// closes it, also after a failed write. Blocks: run it off the loop. A failure keeps the
// system's code and, as its text, the line of fileFailure. (Platform code.)
Result<> writeWholeFile(const std::string& path, const unsigned char* bytes, std::size_t size);

// A file's failure as its line says it: the kind of failure, the operation, the path in single
// quotes, and the system's message and code. Shared by both platforms' writers and the device.
Failure fileFailure(const char* operation, const std::string& path, const Failure& system);

} // namespace rawspool
