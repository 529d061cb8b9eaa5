#include "console/log_file.hpp"

#include <cerrno>
#include <string>
#include <system_error>

namespace rawspool {

LogFile::LogFile(std::filesystem::path folder, std::uint64_t limit, int kept, Stamp stamp)
    : folder_(std::move(folder)), limit_(limit), kept_(kept), stamp_(std::move(stamp)) {
    open(std::ios::app);
}

std::filesystem::path LogFile::pathOf(int generation) const {
    if (generation == 0) return folder_ / "rawspool.log";
    return folder_ / ("rawspool." + std::to_string(generation) + ".log");
}

void LogFile::open(std::ios::openmode mode) {
    errno = 0;
    file_.open(pathOf(0), std::ios::binary | std::ios::out | mode);
    opened_ = file_.is_open() ? Result<>{} : Result<>{lastSystemFailure()};
    size_ = 0;
    std::error_code ec;
    const auto existing = std::filesystem::file_size(pathOf(0), ec);
    if (!ec) size_ = existing;
}

void LogFile::rotate() {
    file_.close();
    std::error_code ignored;
    std::filesystem::remove(pathOf(kept_), ignored);
    for (int generation = kept_ - 1; generation >= 0; --generation)
        std::filesystem::rename(pathOf(generation), pathOf(generation + 1), ignored);
    open(std::ios::trunc);
}

void LogFile::writeLine(std::string_view text) {
    std::string stamped;
    if (stamp_) {
        const std::string prefix = stamp_() + " ";
        for (std::size_t from = 0;;) {
            const std::size_t end = text.find('\n', from);
            stamped += prefix;
            stamped.append(text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
            if (end == std::string_view::npos) break;
            stamped += '\n';
            from = end + 1;
        }
        text = stamped;
    }
    const std::uint64_t length = text.size() + 1;
    if (file_.is_open() && size_ > 0 && size_ + length > limit_) rotate();
    if (!file_.is_open()) return;
    file_.write(text.data(), static_cast<std::streamsize>(text.size()));
    file_.put('\n');
    file_.flush();
    size_ += length;
}

} // namespace rawspool
