// The log of service mode: rawspool.log in the service's folder, flushed line by line; at its
// size limit it becomes rawspool.1.log (the older ones move up to rawspool.N.log, the oldest
// goes) and a new rawspool.log begins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace rawspool {

class LogFile {
public:
    static constexpr std::uint64_t defaultLimit = std::uint64_t{10} << 20;
    static constexpr int defaultKept = 5;

    LogFile(std::filesystem::path folder, std::uint64_t limit = defaultLimit, int kept = defaultKept);
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    bool isOpen() const { return file_.is_open(); }

    // Writes the text and one line end and flushes them; a line never straddles two files.
    void writeLine(std::string_view text);

    // rawspool.log, or rawspool.N.log for the N-th older one.
    std::filesystem::path pathOf(int generation) const;

private:
    void open(std::ios::openmode mode);
    void rotate();

    std::filesystem::path folder_;
    std::uint64_t limit_;
    int kept_;
    std::ofstream file_;
    std::uint64_t size_ = 0;
};

} // namespace rawspool
