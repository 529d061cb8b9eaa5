#include "hearing/status_protocol.hpp"

#include <charconv>
#include <utility>

namespace rawspool::hearing {

namespace {

constexpr unsigned char dle = 0x10, eot = 0x04, gs = 0x1d;
constexpr unsigned char xon = 0x11, xoff = 0x13;
constexpr unsigned char stx = 0x02, etx = 0x03;

// The fixed bits of what an ESC/POS printer sends: bits 0, 1, 4 and 7 tell a real-time reply
// (0xx1xx10) from the first byte of an automatic status block (0xx1xx00); bits 4 and 7 tell the
// block's other three bytes and a GS r reply (0xx0xxxx) from both.
bool isRealTimeReply(unsigned char b) { return (b & 0x93) == 0x12; }
bool isBlockStart(unsigned char b) { return (b & 0x93) == 0x10; }
bool isPlainStatus(unsigned char b) { return (b & 0x90) == 0x00; }

// The requests of one real-time round, in the order they are sent (and answered).
constexpr unsigned char roundRequests[] = {1, 2, 4};
constexpr unsigned char roundWhole = 1 | 2 | 4;

} // namespace

std::string EscPos::opening() const {
    // GS a n: on-line/off-line (bit 1), errors (bit 2) and the roll paper sensor (bit 3) pushed
    // as they change, and once now.
    return std::string{static_cast<char>(gs), 'a', static_cast<char>(0x02 | 0x04 | 0x08)};
}

std::string EscPos::request() {
    // A round whose replies did not all come is given up: what follows answers this one.
    expected_.clear();
    roundSeen_ = 0;
    std::string bytes;
    for (const unsigned char n : roundRequests) {
        bytes += {static_cast<char>(dle), static_cast<char>(eot), static_cast<char>(n)};
        expected_.push_back(n);
    }
    return bytes;
}

std::string EscPos::confirmation() {
    ++confirmations_;
    return std::string{static_cast<char>(gs), 'r', '\x01'}; // paper sensor status, sent once printed
}

Said EscPos::said(std::size_t confirms) const {
    Said s;
    s.confirms = confirms;
    const Picture& p = picture_;
    if (p.coverOpen) {
        s.condition = PrinterCondition::coverOpen;
    } else if (p.paperEnd || p.paperEndStop) {
        s.condition = PrinterCondition::paperOut;
    } else if (p.error) {
        s.condition = PrinterCondition::error;
        s.reason = p.errorCause;
    } else if (p.offline) {
        s.condition = PrinterCondition::offline;
    } else if (p.paperNearEnd) {
        s.condition = PrinterCondition::paperLow;
    } else {
        s.condition = PrinterCondition::ok;
    }
    return s;
}

std::vector<Said> EscPos::read(std::string_view bytes) {
    std::vector<Said> heard;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (!block_.empty()) {
            // The block's four bytes come together, but for flow control's XOFF among them.
            if (b == xoff) continue;
            if (isPlainStatus(b)) {
                block_.push_back(b);
                if (block_.size() < 4) continue;
                Picture& p = picture_;
                p.offline = (block_[0] & 0x08) != 0;
                p.coverOpen = (block_[0] & 0x20) != 0;
                const unsigned char errors = block_[1];
                p.error = (errors & (0x04 | 0x08 | 0x20 | 0x40)) != 0;
                p.errorCause = (errors & 0x08)   ? "cutter"
                               : (errors & 0x04) ? "mechanism"
                               : (errors & 0x20) ? "unrecoverable"
                               : (errors & 0x40) ? "head temperature"
                                                 : "";
                p.paperNearEnd = (block_[2] & 0x03) != 0;
                p.paperEnd = (block_[2] & 0x0c) != 0;
                p.paperEndStop = p.paperEnd;
                block_.clear();
                heard.push_back(said(0));
                heard.back().pushed = true;
                continue;
            }
            block_.clear(); // not a block after all: the byte is read afresh
        }
        if (b == xon || b == xoff) continue;
        if (isBlockStart(b)) {
            block_.push_back(b);
        } else if (isRealTimeReply(b)) {
            if (expected_.empty()) continue; // unasked
            const unsigned char n = expected_.front();
            expected_.pop_front();
            Picture& p = picture_;
            if (n == 1) p.offline = (b & 0x08) != 0;
            if (n == 2) {
                p.coverOpen = (b & 0x04) != 0;
                p.paperEndStop = (b & 0x20) != 0;
                p.error = (b & 0x40) != 0;
                if (!p.error) p.errorCause.clear();
            }
            if (n == 4) {
                p.paperNearEnd = (b & 0x0c) != 0;
                p.paperEnd = (b & 0x60) != 0;
            }
            roundSeen_ |= n;
            if (roundSeen_ == roundWhole) {
                roundSeen_ = 0;
                heard.push_back(said(0));
            }
        } else if (isPlainStatus(b) && confirmations_ > 0) {
            --confirmations_;
            picture_.paperNearEnd = (b & 0x03) != 0;
            heard.push_back(said(1));
        }
        // Anything else is not a status reply: dropped.
    }
    return heard;
}

std::string Zpl::confirmation() {
    ++confirming_;
    return "~HS";
}

namespace {

std::vector<std::string_view> fields(std::string_view text) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t comma = text.find(',');
        out.push_back(text.substr(0, comma));
        if (comma == std::string_view::npos) return out;
        text.remove_prefix(comma + 1);
    }
}

// A field's number; -1 where it is not one.
long number(std::string_view field) {
    while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
    while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
    long value = -1;
    const auto [end, failed] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (failed != std::errc{} || end != field.data() + field.size()) return -1;
    return value;
}

} // namespace

std::vector<Said> Zpl::read(std::string_view bytes) {
    std::vector<Said> heard;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b == stx) { // a string begins (one cut short before it is dropped)
            inString_ = true;
            string_.clear();
            continue;
        }
        if (!inString_) continue; // outside the answer strings: dropped
        if (b != etx) {
            string_ += c;
            continue;
        }
        inString_ = false;
        std::vector<std::string_view> f = fields(string_);
        if (f.size() == 12) { // string 1: aaa,b,c,dddd,eee,f,g,h,iii,j,k,l
            first_.assign(f.begin(), f.end());
            continue;
        }
        if (f.size() != 11 || first_.empty()) continue; // string 3, or a string 2 without its string 1
        // string 2: mmm,n,o,p,q,r,s,t,uuuuuuuu,v,www
        const bool paperOut = number(first_[1]) == 1, pause = number(first_[2]) == 1;
        const bool overTemperature = number(first_[11]) == 1;
        const bool headUp = number(f[2]) == 1, ribbonOut = number(f[3]) == 1;
        const bool idle = number(first_[4]) == 0 && number(first_[7]) == 0 && number(f[8]) == 0;
        first_.clear();
        Said s;
        if (headUp) {
            s.condition = PrinterCondition::coverOpen;
        } else if (paperOut) {
            s.condition = PrinterCondition::paperOut;
        } else if (ribbonOut || overTemperature) {
            s.condition = PrinterCondition::error;
            s.reason = ribbonOut ? "ribbon out" : "head temperature";
        } else if (pause) {
            s.condition = PrinterCondition::paused;
        } else {
            s.condition = PrinterCondition::ok;
        }
        // Printed: no format left in its buffer, none half read, no label of a batch to come.
        if (idle) s.confirms = std::exchange(confirming_, 0);
        heard.push_back(std::move(s));
    }
    return heard;
}

std::optional<PrinterCondition> portCondition(int status) {
    if (status & 0x20) return PrinterCondition::paperOut;
    if (!(status & 0x10)) return PrinterCondition::offline;
    if (!(status & 0x08)) return PrinterCondition::error;
    return std::nullopt;
}

std::unique_ptr<StatusProtocol> makeProtocol(StatusLanguage language) {
    switch (language) {
    case StatusLanguage::escpos: return std::make_unique<EscPos>();
    case StatusLanguage::zpl: return std::make_unique<Zpl>();
    case StatusLanguage::none:
    case StatusLanguage::spooler: return nullptr;
    }
    return nullptr;
}

} // namespace rawspool::hearing
