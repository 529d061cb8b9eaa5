// The log of service mode: rawspool.log in the service's folder, flushed line by line; at its
// size limit it becomes rawspool.1.log (the older ones move up to rawspool.N.log, the oldest
// goes) and a new rawspool.log begins. Each line of the file can start with a stamp (the
// service's log: the local time) and a space.
#pragma once

#include "console/result.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

namespace rawspool {

class LogFile {
public:
    static constexpr std::uint64_t defaultLimit = std::uint64_t{10} << 20;
    static constexpr int defaultKept = 5;

    using Stamp = std::function<std::string()>;

    LogFile(std::filesystem::path folder, std::uint64_t limit = defaultLimit, int kept = defaultKept,
            Stamp stamp = {});
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    bool isOpen() const { return file_.is_open(); }

    // Whether rawspool.log could be opened, or the system's reason why not (its last open).
    const Result<>& opened() const { return opened_; }

    // Writes the text and one line end and flushes them; a line never straddles two files.
    // With a stamp, every line of the text (one for each line break in it, and the last)
    // starts with it, taken once for the whole text.
    void writeLine(std::string_view text);

    // rawspool.log, or rawspool.N.log for the N-th older one.
    std::filesystem::path pathOf(int generation) const;

private:
    void open(std::ios::openmode mode);
    void rotate();

    std::filesystem::path folder_;
    std::uint64_t limit_;
    int kept_;
    Stamp stamp_;
    std::ofstream file_;
    Result<> opened_;
    std::uint64_t size_ = 0;
};

} // namespace rawspool
