#include "cloud/token_journal.hpp"

#include "cloud/durable_file.hpp"

#include <algorithm>
#include <sstream>

namespace rawspool::cloud {

std::string tokenWord(const std::optional<std::string>& token) {
    if (!token) return "-";
    static const char* const hex = "0123456789abcdef";
    std::string word = "x";
    for (const unsigned char c : *token) {
        word += hex[c >> 4];
        word += hex[c & 15];
    }
    return word;
}

std::optional<std::optional<std::string>> tokenFromWord(const std::string& word) {
    if (word == "-") return std::optional<std::string>{};
    if (word.empty() || word[0] != 'x' || word.size() % 2 != 1) return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string token;
    for (std::size_t i = 1; i < word.size(); i += 2) {
        const int high = digit(word[i]);
        const int low = digit(word[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        token += static_cast<char>(high * 16 + low);
    }
    return std::optional<std::string>{token};
}

TokenJournal::Entry* TokenJournal::entry(std::uint64_t seq) {
    for (Entry& e : entries_)
        if (e.seq == seq) return &e;
    return nullptr;
}

void TokenJournal::apply(const std::string& line) {
    std::istringstream words(line);
    std::string kind;
    std::uint64_t seq = 0;
    if (!(words >> kind >> seq) || seq == 0) return;
    if (kind == "F") {
        std::string word;
        const auto token = (words >> word) ? tokenFromWord(word) : std::nullopt;
        if (!token || entry(seq)) return;
        std::uint64_t size = 0;
        words >> size;
        entries_.push_back({seq, *token, 0, false, size});
        lastSeq_ = std::max(lastSeq_, seq);
    } else if (kind == "K") {
        std::uint64_t id = 0;
        if (Entry* e = entry(seq); e && (words >> id)) e->id = id;
    } else if (kind == "D") {
        if (Entry* e = entry(seq)) e->confirmed = true;
    } else if (kind == "X") {
        entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [seq](const Entry& e) { return e.seq == seq; }),
                       entries_.end());
    }
}

Result<> TokenJournal::load() {
    if (path_.empty()) return {};
    Result<std::string> text = readWhole(path_);
    if (!text) return text.failure();
    std::istringstream lines(text.value());
    std::string line;
    // A last line cut short by a crash has no line end: it is not taken.
    const std::size_t count = static_cast<std::size_t>(std::count(text.value().begin(), text.value().end(), '\n'));
    for (std::size_t i = 0; i < count && std::getline(lines, line); ++i) apply(line);
    lines_ = count;
    return {};
}

std::string TokenJournal::contents() const {
    std::string text;
    for (const Entry& e : entries_) {
        text += "F " + std::to_string(e.seq) + " " + tokenWord(e.token) + " " + std::to_string(e.size) + "\n";
        if (e.id != 0) text += "K " + std::to_string(e.seq) + " " + std::to_string(e.id) + "\n";
        if (e.confirmed) text += "D " + std::to_string(e.seq) + "\n";
    }
    return text;
}

Result<> TokenJournal::record(const std::string& line) {
    apply(line);
    if (path_.empty()) return {};
    // Well beyond what it must hold: only the open entries and the last confirmed ones stay.
    std::size_t confirmedCount = 0;
    for (const Entry& e : entries_) confirmedCount += e.confirmed ? 1 : 0;
    while (confirmedCount > confirmedKept) {
        const auto oldest = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.confirmed; });
        entries_.erase(oldest);
        --confirmedCount;
    }
    if (lines_ + 1 > 4 * (confirmedKept + entries_.size())) {
        const std::string text = contents();
        if (Result<> replaced = replaceDurably(path_, text); !replaced) return replaced;
        lines_ = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        return {};
    }
    ++lines_;
    return appendDurably(path_, line + "\n");
}

Result<std::uint64_t> TokenJournal::fetched(const std::optional<std::string>& token, std::uint64_t size) {
    const std::uint64_t seq = lastSeq_ + 1;
    if (Result<> written = record("F " + std::to_string(seq) + " " + tokenWord(token) + " " + std::to_string(size));
        !written) {
        apply("X " + std::to_string(seq));
        return written.failure();
    }
    return seq;
}

Result<> TokenJournal::kept(std::uint64_t seq, std::uint64_t id) {
    return record("K " + std::to_string(seq) + " " + std::to_string(id));
}

Result<> TokenJournal::confirmed(std::uint64_t seq) { return record("D " + std::to_string(seq)); }

Result<> TokenJournal::forget(std::uint64_t seq) { return record("X " + std::to_string(seq)); }

std::vector<TokenJournal::Entry> TokenJournal::open() const {
    std::vector<Entry> list;
    for (const Entry& e : entries_)
        if (!e.confirmed) list.push_back(e);
    return list;
}

const TokenJournal::Entry* TokenJournal::find(const std::string& token) const {
    for (const Entry& e : entries_)
        if (e.token && *e.token == token) return &e;
    return nullptr;
}

} // namespace rawspool::cloud
