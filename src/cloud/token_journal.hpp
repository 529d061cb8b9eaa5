// The cloud link's journal of the jobs it fetched, `cloud-jobs` in the printer's spool folder,
// beside the folder's own files (whose format it leaves alone): for each job its token and the
// id the spool kept it under, and whether the server has heard it printed. So after a restart
// a kept job is confirmed once it prints, and a token offered again is not printed twice.
//
// Lines of text, appended and flushed before what they record goes on:
//   F <seq> <token> <size>   fetched, before the job is handed to the spool (token "-": none;
//                            else hex)
//   K <seq> <id>      the spool kept it under that id
//   D <seq>           the server confirmed
//   X <seq>           forgotten: the job never reached the spool, and the server offers it again
// When it holds far more than it must, it is replaced at once by one that holds the jobs not
// yet confirmed and the last confirmed ones. Without a spool folder it lives in memory only.
#pragma once

#include "console/result.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace rawspool::cloud {

class TokenJournal {
public:
    struct Entry {
        std::uint64_t seq = 0;
        std::optional<std::string> token;
        std::uint64_t id = 0; // 0: not known to be kept
        bool confirmed = false;
        std::uint64_t size = 0; // of the job as queued
    };

    // `path` empty: in memory only.
    explicit TokenJournal(std::string path) : path_(std::move(path)) {}

    // What an earlier run wrote; a line that does not read is skipped.
    Result<> load();

    // A job fetched with `token`: its entry's sequence number, once recorded.
    Result<std::uint64_t> fetched(const std::optional<std::string>& token, std::uint64_t size);
    Result<> kept(std::uint64_t seq, std::uint64_t id);
    Result<> confirmed(std::uint64_t seq);
    // Forgets an entry whose job never reached the spool: the server offers it again.
    Result<> forget(std::uint64_t seq);

    // The entries not yet confirmed, oldest first.
    std::vector<Entry> open() const;
    // The entry holding `token`, open or confirmed.
    const Entry* find(const std::string& token) const;

    // Confirmed entries kept to tell a token offered again.
    static constexpr std::size_t confirmedKept = 1000;
    // Where its file is; empty: none.
    const std::string& path() const { return path_; }

private:
    Result<> record(const std::string& line);
    Entry* entry(std::uint64_t seq);
    void apply(const std::string& line);
    std::string contents() const;

    std::string path_;
    std::deque<Entry> entries_; // by sequence
    std::uint64_t lastSeq_ = 0;
    std::size_t lines_ = 0;
};

// A token as one word of the journal, and back.
std::string tokenWord(const std::optional<std::string>& token);
std::optional<std::optional<std::string>> tokenFromWord(const std::string& word);

} // namespace rawspool::cloud
