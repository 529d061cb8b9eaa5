// Small files that must survive a crash once written: lines appended and flushed to the disk,
// and a whole file replaced at once. (Platform code.)
#pragma once

#include "console/result.hpp"

#include <string>

namespace rawspool::cloud {

// Appends `text` to the file (made when missing) and flushes it to the disk before returning.
Result<> appendDurably(const std::string& path, const std::string& text);
// Writes `text` to a file beside `path`, flushes it, and puts it in place of `path` at once.
Result<> replaceDurably(const std::string& path, const std::string& text);
// The whole file; an empty text when it does not exist.
Result<std::string> readWhole(const std::string& path);

// What identifies this machine, stable across restarts (the system's machine id; else its name).
std::string machineIdentity();

} // namespace rawspool::cloud
